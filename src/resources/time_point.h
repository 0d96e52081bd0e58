#pragma once

#include <chrono>
#include <cstdint>

#include "resources/sample.h"

// The Core's zero time point and the conversions of time points from and to
// seconds and nanoseconds since the Unix epoch. Times that come from outside
// (files, clients, the calibration service) go through these, which clamp
// instead of overflowing.
namespace thraxel::resources {

// "No time": year 1, January 1, 00:00:00 UTC in the API and the files. Time
// points count nanoseconds since the Unix epoch in 64 bits (about the years
// 1678 to 2262), so the earliest representable one stands for it. Every part of
// the Core compares against and converts through this one constant.
inline constexpr TimePoint kZeroTimePoint = TimePoint::min();
inline constexpr int64_t kZeroTimeUnixSeconds = -62135596800;

// The earliest time point that is a real time (not kZeroTimePoint).
inline constexpr TimePoint kEarliestTimePoint = TimePoint::min() + std::chrono::nanoseconds(1);

// Seconds since the Unix epoch and nanoseconds of the second (0 to 999999999).
struct UnixTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// kZeroTimePoint becomes kZeroTimeUnixSeconds; every other time point is exact.
UnixTime ToUnixTime(TimePoint time);

// The inverse. Times outside the range of a time point are clamped to its ends,
// so kZeroTimeUnixSeconds reads as kZeroTimePoint. Nanoseconds outside
// 0..999999999 carry into the seconds.
TimePoint FromUnixTime(int64_t seconds, int64_t nanos);

// time + d, clamped to the range of a time point.
TimePoint AddSaturating(TimePoint time, std::chrono::nanoseconds d);

// The nearest whole second (halves away from zero), clamped to the range.
TimePoint RoundToSecond(TimePoint time);

}  // namespace thraxel::resources
