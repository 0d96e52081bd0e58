#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tools/gen2-board-emulator/board_config.h"

// Message bodies as the board writes them, and the bodies of the Core's
// commands as the board reads them. Numbers are little-endian.
namespace thraxel::emulator {

// ---------------------------------------------------------------- board to Core

struct SensorValue {
  uint8_t sensorId = 0;
  float value = 0;
};

struct SensorGroup {
  uint64_t timestampUs = 0;
  std::vector<SensorValue> values;
};

// Sensor data: `sequence` in the four unused bytes, the group count, the groups.
std::vector<uint8_t> EncodeSensorData(uint32_t sequence, std::span<const SensorGroup> groups);

// The three paged lists, whole; SplitPages cuts them into message bodies.
std::vector<uint8_t> EncodeParameterList(const std::map<uint32_t, uint32_t>& params);
std::vector<uint8_t> EncodeInputDefinitions(const BoardConfig& config);
std::vector<uint8_t> EncodeOutputDefinitions(const std::vector<OutputConfig>& outputs);

// Pages of at most `pageSize` bytes; at least one page.
std::vector<std::vector<uint8_t>> SplitPages(std::span<const uint8_t> list, std::size_t pageSize);

struct ProtocolChange {
  uint8_t outputId = 0;
  uint8_t protocol = 0;
};
std::vector<uint8_t> EncodeProtocolsUpdated(std::span<const ProtocolChange> changes);

std::vector<uint8_t> EncodeVersion(Version v);

// ---------------------------------------------------------------- Core to board

struct TargetCommand {
  bool active = false;
  uint8_t outputId = 0;
  float value = 0;
  float rateLimit = 0;
};
// msgAppCmdSetOutputTarget: exactly 10 bytes.
std::optional<TargetCommand> DecodeTargetCommand(std::span<const uint8_t> body);

struct TimedEntry {
  uint64_t timeUs = 0;  // board time
  float value = 0;
  float rateLimit = 0;
};
struct SequenceCommand {
  uint8_t outputId = 0;
  std::vector<TimedEntry> entries;
};
// msgAppCmdSetOutputSeq: count, output, then 16 bytes per entry; the length
// must match the count. The top byte of each time is ignored.
std::optional<SequenceCommand> DecodeSequenceCommand(std::span<const uint8_t> body);

// msgAppCmdSetOutputProtocol: output ID, protocol.
std::optional<ProtocolChange> DecodeProtocolCommand(std::span<const uint8_t> body);

// msgGenCmdSetParam: parameter ID, value.
std::optional<std::pair<uint32_t, uint32_t>> DecodeSetParameter(std::span<const uint8_t> body);

// msgAppCmdSyncSetTstpOffset: microseconds in bytes 0-6, byte 7 ignored.
std::optional<uint64_t> DecodeTimeOffset(std::span<const uint8_t> body);

}  // namespace thraxel::emulator
