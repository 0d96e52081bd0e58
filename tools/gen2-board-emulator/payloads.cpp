/*
 * Turns board state into message bodies and turns the Core's command bodies into structs. Writer
 * appends numbers little-endian to a byte vector. Most decoders check the body's exact length
 * before reading it with the gen2 decoder's Reader; the sequence decoder first reads its count and
 * then checks the length against it. Whole lists are encoded first and then cut into pages by
 * SplitPages.
 */
#include "tools/gen2-board-emulator/payloads.h"

#include <algorithm>
#include <bit>

#include "services/hardware/protocol/gen2/decoder/reader.h"

namespace thraxel::emulator {
namespace {

using gen2::decoder::Reader;

// Keeps the low 56 bits, which are bytes 0 to 6 of a little-endian time.
constexpr uint64_t kTimeMask = (uint64_t{1} << 56) - 1;  // the top byte is not part of a time

class Writer {
 public:
  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint16_t v) { Le(v, 2); }
  void U32(uint32_t v) { Le(v, 4); }
  void U64(uint64_t v) { Le(v, 8); }
  // The float's bits unchanged, as four bytes.
  void F32(float v) { U32(std::bit_cast<uint32_t>(v)); }
  // Moves the bytes out; call it once, after the last write.
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  // Lowest byte first: U16(0x1234) appends 0x34 and then 0x12.
  void Le(uint64_t v, int size) {
    for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace

std::vector<uint8_t> EncodeSensorData(uint32_t sequence, std::span<const SensorGroup> groups) {
  Writer w;
  w.U32(sequence);
  // Layout: a 4-byte sequence and a 1-byte group count, then for each group a 1-byte value count,
  // an 8-byte timestamp and 5 bytes per value; one group of two values makes 4+1+1+8+10 = 24
  // bytes.
  w.U8(static_cast<uint8_t>(groups.size()));
  for (const auto& g : groups) {
    w.U8(static_cast<uint8_t>(g.values.size()));
    w.U64(g.timestampUs);
    for (const auto& v : g.values) {
      w.U8(v.sensorId);
      w.F32(v.value);
    }
  }
  return w.Take();
}

std::vector<uint8_t> EncodeParameterList(const std::map<uint32_t, uint32_t>& params) {
  Writer w;
  // The map iterates in ascending ID order, so the list is sorted; each entry takes 8 bytes after
  // the 2-byte count.
  w.U16(static_cast<uint16_t>(params.size()));
  for (const auto& [id, value] : params) {
    w.U32(id);
    w.U32(value);
  }
  return w.Take();
}

std::vector<uint8_t> EncodeInputDefinitions(const BoardConfig& config) {
  Writer w;
  w.U16(static_cast<uint16_t>(config.inputs.size()));
  for (std::size_t i = 0; i < config.inputs.size(); ++i) {
    const InputConfig& in = config.inputs[i];
    w.U8(in.sensorType);
    w.U8(in.id);
    // The input's position is passed to MaxParamId and MinParamId along with the input, and the
    // maximum is written before the minimum.
    w.U32(MaxParamId(in, i));
    w.U32(MinParamId(in, i));
  }
  return w.Take();
}

std::vector<uint8_t> EncodeOutputDefinitions(const std::vector<OutputConfig>& outputs) {
  Writer w;
  w.U16(static_cast<uint16_t>(outputs.size()));
  for (const auto& out : outputs) {
    w.U8(out.type);
    w.U8(out.id);
    w.U8(out.input);
    // Each output takes 4 bytes, then 21 bytes per protocol (the type and five floats).
    w.U8(static_cast<uint8_t>(out.protocols.size()));
    for (const auto& p : out.protocols) {
      w.U8(p.type);
      w.F32(p.min);
      w.F32(p.max);
      w.F32(p.step);
      w.F32(p.defaultValue);
      w.F32(p.maxRateLimit);
    }
  }
  return w.Take();
}

std::vector<std::vector<uint8_t>> SplitPages(std::span<const uint8_t> list, std::size_t pageSize) {
  std::vector<std::vector<uint8_t>> pages;
  std::size_t at = 0;
  // A do-while, so an empty list still gives one empty page; 10 bytes with a page size of 4 give
  // pages of 4, 4 and 2.
  do {
    const std::size_t n = std::min(pageSize, list.size() - at);
    pages.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(at),
                       list.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < list.size());
  return pages;
}

std::vector<uint8_t> EncodeProtocolsUpdated(std::span<const ProtocolChange> changes) {
  Writer w;
  w.U8(static_cast<uint8_t>(changes.size()));
  for (const auto& c : changes) {
    w.U8(c.outputId);
    w.U8(c.protocol);
  }
  return w.Take();
}

// Three bytes: major, minor, patch.
std::vector<uint8_t> EncodeVersion(Version v) { return {v.major, v.minor, v.patch}; }

std::optional<TargetCommand> DecodeTargetCommand(std::span<const uint8_t> body) {
  // A 1-byte active flag, a 1-byte output ID and two floats make 10 bytes; after this check every
  // read below stays inside the body.
  if (body.size() != 10) return std::nullopt;
  Reader r(body);
  TargetCommand c;
  uint8_t active = 0;
  r.U8(active);
  r.U8(c.outputId);
  r.F32(c.value);
  r.F32(c.rateLimit);
  // Any nonzero byte counts as active.
  c.active = active != 0;
  return c;
}

std::optional<SequenceCommand> DecodeSequenceCommand(std::span<const uint8_t> body) {
  Reader r(body);
  uint16_t count = 0;
  SequenceCommand c;
  if (!r.U16(count) || !r.U8(c.outputId)) return std::nullopt;
  // 3 header bytes plus 16 per entry (8 for the time, 4 for the value, 4 for the rate limit): two
  // entries need exactly 35 bytes.
  if (body.size() != 3 + 16 * static_cast<std::size_t>(count)) return std::nullopt;
  c.entries.resize(count);
  for (auto& e : c.entries) {
    r.U64(e.timeUs);
    // The top byte is cleared, so times are compared as 56-bit values.
    e.timeUs &= kTimeMask;
    r.F32(e.value);
    r.F32(e.rateLimit);
  }
  return c;
}

std::optional<ProtocolChange> DecodeProtocolCommand(std::span<const uint8_t> body) {
  if (body.size() != 2) return std::nullopt;
  // Output ID first, then protocol, taken as raw bytes.
  return ProtocolChange{body[0], body[1]};
}

std::optional<std::pair<uint32_t, uint32_t>> DecodeSetParameter(std::span<const uint8_t> body) {
  if (body.size() != 8) return std::nullopt;
  Reader r(body);
  uint32_t id = 0;
  uint32_t value = 0;
  // The ID is read first, then the value.
  r.U32(id);
  r.U32(value);
  return std::make_pair(id, value);
}

std::optional<uint64_t> DecodeTimeOffset(std::span<const uint8_t> body) {
  if (body.size() != 8) return std::nullopt;
  Reader r(body);
  uint64_t t = 0;
  r.U64(t);
  return t & kTimeMask;
}

}  // namespace thraxel::emulator
