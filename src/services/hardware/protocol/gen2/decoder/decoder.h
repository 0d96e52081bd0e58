#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "services/hardware/protocol/gen2/decoder/records.h"

// Decoders of the gen2 message bodies that carry structured data. Each is a pure
// function of one body: it never reads past the body, and a body that fails its
// size check yields an empty list (with one log line where noted).
namespace thraxel::gen2::decoder {

// Sensor data (message 0x0903): 4 unused bytes, a group count, then each group's
// value count, timestamp and values. A body that ends inside a group yields an
// empty list without a log line; bytes after the last group are ignored.
std::vector<SensorDataGroup> DecodeSensorDataMessage(std::span<const uint8_t> body);

// The concatenated parameter pages: count, then ID and value per entry.
std::vector<Parameter> DecodeFwParamsMessage(std::span<const uint8_t> body);

// The concatenated input-definition pages.
std::vector<InputDefinition> DecodeInputDefinitionsMessage(std::span<const uint8_t> body);

// The concatenated output-definition pages; the entries must consume the body
// exactly.
std::vector<OutputDefinition> DecodeOutputDefinitionsMessage(std::span<const uint8_t> body);

// The protocols-updated list (message 0x0C04).
std::vector<ProtocolUpdate> DecodeOutputProtocolsUpdatedMessage(std::span<const uint8_t> body);

}  // namespace thraxel::gen2::decoder
