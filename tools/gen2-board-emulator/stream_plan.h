#pragma once

#include <cstddef>
#include <cstdint>

#include "resources/error.h"

namespace thraxel::emulator {

// The boards' line: 250000 baud, 8N1, ten bit times a byte.
inline constexpr double kLineBytesPerSecond = 25000;
// Sensor data may take this share of the line; the rest carries the answers.
inline constexpr double kSensorShareOfLine = 0.95;
// Bytes of a frame around its body: header, code, length, checksum.
inline constexpr std::size_t kFrameOverhead = 12;
// Bytes of a sensor-data body before its groups: 4 unused bytes and the count.
inline constexpr std::size_t kSensorBodyPrefix = 5;

// How sensor data is cut into messages and paced.
struct StreamPlan {
  std::size_t valuesPerGroup = 0;
  std::size_t groupBytes = 0;        // 9 + 5 per value
  std::size_t groupsPerMessage = 1;  // 1 to 255
  int64_t periodUs = 0;              // board time between two groups
  std::size_t messageBytes = 0;      // one whole frame
  double bytesPerSecond = 0;         // line use of the stream

  double RateHz() const { return 1e6 / static_cast<double>(periodUs); }
};

// Plans a stream of `values` values per group at `rateHz` groups a second (0:
// the highest rate the line carries), `groupsPerMessage` groups a message (0:
// about 10 ms of data). The period is a whole number of microseconds. Fails when
// the line cannot carry it, naming the highest rate it can.
Result<StreamPlan> PlanStream(std::size_t values, double rateHz, int groupsPerMessage);

}  // namespace thraxel::emulator
