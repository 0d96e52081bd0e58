#pragma once

#include <cstdint>
#include <vector>

namespace thraxel::gen2::decoder {

// The records keep the field names of the board's message layouts (one name
// per wire field), so a record reads like the message it was decoded from.
// NOLINTBEGIN(readability-identifier-naming)

// One measured value in a sensor-data group.
struct Value {
  uint8_t SensorID = 0;  // the input number
  float Value = 0;

  bool operator==(const struct Value&) const = default;
};

// Values measured at one board time.
struct SensorDataGroup {
  uint64_t Timestamp = 0;  // board time, microseconds since 1970-01-01 00:00:00 UTC
  std::vector<struct Value> Values;

  bool operator==(const SensorDataGroup&) const = default;
};

// One entry of the board's parameter store.
struct Parameter {
  uint32_t ID = 0;
  uint32_t Value = 0;

  bool operator==(const Parameter&) const = default;
};

struct InputDefinition {
  uint8_t SensorType = 0;
  uint8_t InputID = 0;
  uint32_t CutoffMaxParamID = 0;
  uint32_t CutoffMinParamID = 0;

  bool operator==(const InputDefinition&) const = default;
};

// One output protocol an output supports.
struct ProtocolDef {
  uint8_t ProtocolType = 0;
  float Min = 0;
  float Max = 0;
  float Step = 0;
  float Default = 0;
  float MaxRateLimit = 0;

  bool operator==(const ProtocolDef&) const = default;
};

struct OutputDefinition {
  uint8_t OutputType = 0;
  uint8_t OutputID = 0;
  uint8_t InputID = 0;
  std::vector<ProtocolDef> SupportedProtocols;

  bool operator==(const OutputDefinition&) const = default;
};

// An output whose protocol the board changed.
struct ProtocolUpdate {
  uint8_t OutputID = 0;
  uint8_t ProtocolType = 0;

  bool operator==(const ProtocolUpdate&) const = default;
};

// NOLINTEND(readability-identifier-naming)

}  // namespace thraxel::gen2::decoder
