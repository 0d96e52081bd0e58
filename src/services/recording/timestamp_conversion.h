#pragma once

#include <cstdint>

#include "resources/sample.h"

namespace google::protobuf {
class Timestamp;
}

namespace thraxel::recording {

// The "no time" value of the Core (year 1 in the API's terms). Time points are
// nanoseconds since the Unix epoch, so the earliest representable one stands
// for it; it is stored as the seconds of 0001-01-01T00:00:00Z.
inline constexpr resources::TimePoint kZeroTimePoint = resources::TimePoint::min();
inline constexpr int64_t kZeroTimeUnixSeconds = -62135596800;

// Seconds since the Unix epoch and nanoseconds of the second (0 to 999999999).
struct UnixTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// kZeroTimePoint becomes kZeroTimeUnixSeconds; every other time point is exact.
UnixTime ToUnixTime(resources::TimePoint time);

// The inverse. Times outside the range of a time point (about the years 1678
// to 2262) are clamped to its ends, so kZeroTimeUnixSeconds reads as
// kZeroTimePoint. Nanoseconds outside 0..999999999 carry into the seconds.
resources::TimePoint FromUnixTime(int64_t seconds, int64_t nanos);

void ToProto(resources::TimePoint time, google::protobuf::Timestamp* out);
// A Timestamp field that is absent reads as the Unix epoch; callers check
// presence themselves where that matters.
resources::TimePoint FromProto(const google::protobuf::Timestamp& timestamp);

}  // namespace thraxel::recording
