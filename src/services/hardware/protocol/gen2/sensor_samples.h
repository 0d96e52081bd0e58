#pragma once

#include <cstdint>
#include <optional>

#include "resources/sample.h"

namespace thraxel::gen2 {

// The largest board timestamp (microseconds since 1970) a nanosecond time
// point can hold.
inline constexpr uint64_t kMaxBoardTimestampUs = 9223372036854775ULL;

// The wall-clock time of a board timestamp, or nothing when it is too large.
inline std::optional<resources::TimePoint> BoardTime(uint64_t timestampUs) {
  if (timestampUs > kMaxBoardTimestampUs) return std::nullopt;
  return resources::TimePoint(std::chrono::microseconds(static_cast<int64_t>(timestampUs)));
}

}  // namespace thraxel::gen2
