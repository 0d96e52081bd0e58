/*
 * Converts between nanosecond time points and seconds-plus-nanoseconds pairs, mapping the minimum
 * time point to and from the Core's zero time. It also wraps both directions for protobuf
 * Timestamp messages.
 */
#include "services/recording/timestamp_conversion.h"

#include <google/protobuf/timestamp.pb.h>

#include <limits>

namespace thraxel::recording {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

UnixTime ToUnixTime(resources::TimePoint time) {
  // The minimum time point is special-cased; plain arithmetic would give a value at the edge of
  // the representable range, not kZeroTimeUnixSeconds.
  if (time == kZeroTimePoint) return {kZeroTimeUnixSeconds, 0};
  const int64_t ns = time.time_since_epoch().count();
  int64_t seconds = ns / kNanosPerSecond;
  int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return {seconds, static_cast<int32_t>(nanos)};
}

resources::TimePoint FromUnixTime(int64_t seconds, int64_t nanos) {
  // Normalise the nanoseconds into 0..999999999 first.
  int64_t carry = nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  // For example, seconds 5 and nanos -1 give carry -1 and nanos 999999999, which is 4.999999999 s.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --carry;
  }
  int64_t whole = 0;
  // Overflow clamps toward the sign of the seconds. kZeroTimeUnixSeconds times a billion overflows
  // in the multiplication below, which is how it reads back as the minimum time point.
  if (__builtin_add_overflow(seconds, carry, &whole)) {
    return seconds < 0 ? resources::TimePoint::min() : resources::TimePoint::max();
  }
  int64_t total = 0;
  if (__builtin_mul_overflow(whole, kNanosPerSecond, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return whole < 0 ? resources::TimePoint::min() : resources::TimePoint::max();
  }
  return resources::TimePoint(std::chrono::nanoseconds(total));
}

void ToProto(resources::TimePoint time, google::protobuf::Timestamp* out) {
  const UnixTime unix = ToUnixTime(time);
  out->set_seconds(unix.seconds);
  out->set_nanos(unix.nanos);
}

resources::TimePoint FromProto(const google::protobuf::Timestamp& timestamp) {
  return FromUnixTime(timestamp.seconds(), timestamp.nanos());
}

}  // namespace thraxel::recording
