/*
 * Turns gen2 message bodies into decoder records. Each decoder walks the body with a
 * bounds-checked Reader: it first reads a count, then checks that the bytes for the entries are
 * present before reading them. Once that check passes, the per-field reads cannot run out of
 * bytes, which is why their results are discarded. The flat lists require the remaining length to
 * equal the count times the entry size. The nested layouts check each group or output as they
 * reach it.
 */
#include "services/hardware/protocol/gen2/decoder/decoder.h"

#include <algorithm>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/decoder/reader.h"

namespace thraxel::gen2::decoder {
namespace {

constexpr std::size_t kGroupHeaderSize = 9;  // value count, timestamp
constexpr std::size_t kValueSize = 5;        // sensor ID, value
constexpr std::size_t kParameterSize = 8;
constexpr std::size_t kInputDefinitionSize = 10;
constexpr std::size_t kOutputHeaderSize = 4;  // type, output ID, input ID, protocol count
constexpr std::size_t kProtocolDefSize = 21;
constexpr std::size_t kProtocolUpdateSize = 2;

}  // namespace

std::vector<SensorDataGroup> DecodeSensorDataMessage(std::span<const uint8_t> body) {
  Reader r(body);
  uint8_t groupCount = 0;
  // A body shorter than 5 bytes (4 skipped bytes plus the group count) gives an empty list.
  if (!r.Skip(4) || !r.U8(groupCount)) return {};
  std::vector<SensorDataGroup> groups;
  // Capacity is capped by what the remaining bytes could hold, so a group count of 255 over a
  // short body does not reserve 255 groups.
  groups.reserve(std::min<std::size_t>(groupCount, r.Remaining() / kGroupHeaderSize));
  for (uint8_t g = 0; g < groupCount; ++g) {
    SensorDataGroup group;
    uint8_t valueCount = 0;
    if (!r.U8(valueCount) || !r.U64(group.Timestamp)) return {};
    // All the values of a group are checked at once: 3 values need 15 bytes after the group's
    // 9-byte header.
    if (!r.Has(kValueSize * valueCount)) return {};
    group.Values.resize(valueCount);
    for (auto& value : group.Values) {
      (void)r.U8(value.SensorID);
      (void)r.F32(value.Value);
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

std::vector<Parameter> DecodeFwParamsMessage(std::span<const uint8_t> body) {
  Reader r(body);
  uint16_t count = 0;
  // An exact match is required. A count of 2 needs exactly 16 bytes after the count, so both a
  // short body and a padded one are rejected.
  if (!r.U16(count) || r.Remaining() != kParameterSize * count) {
    LOG("Could not decode parameters list, as buffer size and expected quantity of parameters don't match. "
        "Returning empty list.");
    return {};
  }
  std::vector<Parameter> parameters(count);
  for (auto& p : parameters) {
    (void)r.U32(p.ID);
    (void)r.U32(p.Value);
  }
  return parameters;
}

std::vector<InputDefinition> DecodeInputDefinitionsMessage(std::span<const uint8_t> body) {
  Reader r(body);
  uint16_t count = 0;
  if (!r.U16(count) || r.Remaining() != kInputDefinitionSize * count) {
    LOG("Could not decode input definitions list, as buffer size doesn't match expected size. Returning empty list.");
    return {};
  }
  std::vector<InputDefinition> inputs(count);
  for (auto& in : inputs) {
    (void)r.U8(in.SensorType);
    (void)r.U8(in.InputID);
    (void)r.U32(in.CutoffMaxParamID);
    (void)r.U32(in.CutoffMinParamID);
  }
  return inputs;
}

std::vector<OutputDefinition> DecodeOutputDefinitionsMessage(std::span<const uint8_t> body) {
  auto reject = [] {
    LOG("Could not decode output definitions list, as buffer size doesn't match expected size. Returning empty "
        "list.");
    return std::vector<OutputDefinition>{};
  };
  Reader r(body);
  uint16_t count = 0;
  if (!r.U16(count)) return reject();
  std::vector<OutputDefinition> outputs;
  outputs.reserve(std::min<std::size_t>(count, r.Remaining() / kOutputHeaderSize));
  for (uint16_t i = 0; i < count; ++i) {
    OutputDefinition out;
    uint8_t protocolCount = 0;
    // The header and the protocols are checked separately because the protocol count is known only
    // once the header is read; an output with 2 protocols takes 4 + 42 bytes.
    if (!r.Has(kOutputHeaderSize)) return reject();
    (void)r.U8(out.OutputType);
    (void)r.U8(out.OutputID);
    (void)r.U8(out.InputID);
    (void)r.U8(protocolCount);
    if (!r.Has(kProtocolDefSize * protocolCount)) return reject();
    out.SupportedProtocols.resize(protocolCount);
    for (auto& p : out.SupportedProtocols) {
      (void)r.U8(p.ProtocolType);
      (void)r.F32(p.Min);
      (void)r.F32(p.Max);
      (void)r.F32(p.Step);
      (void)r.F32(p.Default);
      (void)r.F32(p.MaxRateLimit);
    }
    outputs.push_back(std::move(out));
  }
  // Unlike the sensor-data decoder, bytes left after the last output reject the whole list.
  if (r.Remaining() != 0) return reject();
  return outputs;
}

std::vector<ProtocolUpdate> DecodeOutputProtocolsUpdatedMessage(std::span<const uint8_t> body) {
  Reader r(body);
  uint8_t count = 0;
  // The count is a single byte here, so there are at most 255 updates; a count of 3 needs exactly
  // 6 bytes.
  if (!r.U8(count) || r.Remaining() != kProtocolUpdateSize * count) {
    LOG("Could not decode protocols updated message, as buffer size doesn't match expected size. Returning empty "
        "list.");
    return {};
  }
  std::vector<ProtocolUpdate> updates(count);
  for (auto& u : updates) {
    (void)r.U8(u.OutputID);
    (void)r.U8(u.ProtocolType);
  }
  return updates;
}

}  // namespace thraxel::gen2::decoder
