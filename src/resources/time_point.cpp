/*
 * Converts between time points and Unix seconds plus nanoseconds, and adds and rounds time points,
 * using checked 64-bit arithmetic so results clamp to the ends of the range instead of wrapping.
 */
#include "resources/time_point.h"

namespace thraxel::resources {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

UnixTime ToUnixTime(TimePoint time) {
  if (time == kZeroTimePoint) return {kZeroTimeUnixSeconds, 0};
  const int64_t ns = time.time_since_epoch().count();
  int64_t seconds = ns / kNanosPerSecond;
  int64_t nanos = ns % kNanosPerSecond;
  // Division truncates toward zero, so a negative remainder is moved into range by borrowing a
  // second: -1.5 s gives -1 and -500000000, then -2 and 500000000.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return {seconds, static_cast<int32_t>(nanos)};
}

TimePoint FromUnixTime(int64_t seconds, int64_t nanos) {
  // Normalise the nanoseconds into 0..999999999 first.
  int64_t carry = nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  // Example: 10 s with -1 ns gives carry 0 and -1, then carry -1 and 999999999, so the result is
  // 9.999999999 s.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --carry;
  }
  int64_t whole = 0;
  if (__builtin_add_overflow(seconds, carry, &whole)) return seconds < 0 ? TimePoint::min() : TimePoint::max();
  int64_t total = 0;
  if (__builtin_mul_overflow(whole, kNanosPerSecond, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return whole < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(std::chrono::nanoseconds(total));
}

TimePoint AddSaturating(TimePoint time, std::chrono::nanoseconds d) {
  int64_t total = 0;
  if (__builtin_add_overflow(time.time_since_epoch().count(), d.count(), &total)) {
    return d.count() < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(std::chrono::nanoseconds(total));
}

TimePoint RoundToSecond(TimePoint time) {
  const int64_t ns = time.time_since_epoch().count();
  int64_t rest = ns % kNanosPerSecond;  // same sign as ns
  const TimePoint down = TimePoint(std::chrono::nanoseconds(ns - rest));
  // Example: 1.5 s has rest 500000000 and rounds up to 2 s; -1.5 s has rest -500000000 and rounds
  // to -2 s.
  if (rest >= kNanosPerSecond / 2) return AddSaturating(down, std::chrono::seconds(1));
  if (rest <= -kNanosPerSecond / 2) return AddSaturating(down, -std::chrono::seconds(1));
  return down;
}

}  // namespace thraxel::resources
