// Moments the recording tests use: a fixed start (2024-05-01 12:00 UTC) and
// times counted from the epoch.
#pragma once

#include <chrono>
#include <cstdint>

#include "resources/time_point.h"

namespace thraxel::recording::testing {

inline const resources::TimePoint kStart = resources::TimePoint(std::chrono::seconds(1'714'564'800));

// `ms` milliseconds after kStart.
inline resources::TimePoint Ms(int64_t ms) { return kStart + std::chrono::milliseconds(ms); }

// `ns` nanoseconds after the epoch.
inline resources::TimePoint AtNanos(int64_t ns) { return resources::TimePoint(std::chrono::nanoseconds(ns)); }

}  // namespace thraxel::recording::testing
