/*
 * Turns a protobuf Duration into a single count of nanoseconds. It first scales the whole seconds,
 * saturating at the int64 limits, and then adds the nanos with a second saturating check.
 */
#include "apis/v1/converters/durations.h"

#include <cstdint>
#include <limits>

namespace thraxel::apis::v1 {

std::chrono::nanoseconds PbDurationToDuration(const google::protobuf::Duration& duration) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t seconds = duration.seconds();
  const int64_t nanos = duration.nanos();
  // Whole seconds first, then the nanoseconds, each step clamped.
  int64_t total = 0;
  // kMax / 1e9 is 9223372036, so any larger number of seconds saturates instead of being
  // multiplied.
  if (seconds > kMax / kNanosPerSecond) {
    total = kMax;
  } else if (seconds < kMin / kNanosPerSecond) {
    total = kMin;
  } else {
    total = seconds * kNanosPerSecond;
  }
  // With 9223372036 seconds the total is 9223372036000000000, which leaves 854775807 of headroom.
  // Adding 900000000 nanos would exceed that, so the total clamps to kMax.
  if (nanos > 0 && total > kMax - nanos) {
    total = kMax;
  } else if (nanos < 0 && total < kMin - nanos) {
    total = kMin;
  } else {
    total += nanos;
  }
  return std::chrono::nanoseconds(total);
}

}  // namespace thraxel::apis::v1
