#pragma once

#include <cstdint>

#include "resources/sample.h"
#include "resources/time_point.h"

namespace google::protobuf {
class Timestamp;
}

namespace thraxel::recording {

// The Core's "no time" value and the conversions to and from Unix seconds
// live with the sample types (resources/time_point.h), so that every part of
// the Core uses the same ones.
using resources::FromUnixTime;
using resources::kZeroTimePoint;
using resources::kZeroTimeUnixSeconds;
using resources::ToUnixTime;
using resources::UnixTime;

void ToProto(resources::TimePoint time, google::protobuf::Timestamp* out);
// A Timestamp field that is absent reads as the Unix epoch; callers check
// presence themselves where that matters.
resources::TimePoint FromProto(const google::protobuf::Timestamp& timestamp);

}  // namespace thraxel::recording
