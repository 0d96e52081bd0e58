/*
 * Builds the byte bodies of the gen2 commands. Each encoder creates a little-endian writer sized
 * for its layout, appends the fields in wire order and hands out the finished vector.
 */
#include "services/hardware/protocol/gen2/command_bodies.h"

#include <bit>
#include <chrono>

namespace thraxel::gen2 {
namespace {

// An append-only byte buffer. The size given to the constructor only reserves capacity, so a wrong
// estimate costs a reallocation but never changes the body.
class BodyWriter {
 public:
  explicit BodyWriter(std::size_t size) { bytes_.reserve(size); }

  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint16_t v) { Put(v, 2); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  // The float's bit pattern goes out unchanged, as the same 4 little-endian bytes a uint32 would
  // produce.
  void F32(float v) { U32(std::bit_cast<uint32_t>(v)); }

  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  // Appends the low `size` bytes of v, least significant first: Put(0x0102, 2) appends 0x02 and
  // then 0x01.
  void Put(uint64_t v, int size) {
    for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace

std::vector<uint8_t> EncodeSetOutputTarget(const protocol::OutputTarget& target) {
  BodyWriter w(10);
  w.U8(target.Active() ? 1 : 0);
  w.U8(static_cast<uint8_t>(target.OutputID().Value()));
  w.F32(target.Value());
  w.F32(target.RateLimit());
  return w.Take();
}

uint64_t SequenceTimeUs(resources::TimePoint time) {
  // duration_cast truncates toward zero, so a time 1.5 microseconds after the epoch counts as 1.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  return static_cast<uint64_t>(us) & 0x00FF'FFFF'FFFF'FFFFULL;
}

std::vector<uint8_t> EncodeSetOutputSequence(protocol::OutputID id,
                                             std::span<const protocol::TimedOutputTargetPtr> entries) {
  // 3 header bytes (2 for the count, 1 for the ID) plus 16 per entry; two entries reserve 35
  // bytes.
  BodyWriter w(3 + 16 * entries.size());
  w.U16(static_cast<uint16_t>(entries.size()));
  w.U8(static_cast<uint8_t>(id.Value()));
  for (const auto& entry : entries) {
    w.U64(SequenceTimeUs(entry->Timestamp()));
    w.F32(entry->Target()->Value());
    w.F32(entry->Target()->RateLimit());
  }
  return w.Take();
}

std::vector<uint8_t> EncodeSetOutputProtocol(protocol::OutputID id, protocol::OutputProtocolType protocolType) {
  return {static_cast<uint8_t>(id.Value()), static_cast<uint8_t>(resources::ToWire(protocolType))};
}

std::vector<uint8_t> EncodeSetParameter(uint32_t id, uint32_t value) {
  BodyWriter w(8);
  w.U32(id);
  w.U32(value);
  return w.Take();
}

}  // namespace thraxel::gen2
