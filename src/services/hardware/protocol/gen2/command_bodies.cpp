#include "services/hardware/protocol/gen2/command_bodies.h"

#include <bit>
#include <chrono>

namespace thraxel::gen2 {
namespace {

class bodyWriter {
 public:
  explicit bodyWriter(std::size_t size) { bytes_.reserve(size); }

  void u8(uint8_t v) { bytes_.push_back(v); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }

  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  void put(uint64_t v, int size) {
    for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace

std::vector<uint8_t> EncodeSetOutputTarget(const protocol::OutputTarget& target) {
  bodyWriter w(10);
  w.u8(target.Active() ? 1 : 0);
  w.u8(static_cast<uint8_t>(target.OutputID().Value()));
  w.f32(target.Value());
  w.f32(target.RateLimit());
  return w.take();
}

uint64_t sequenceTimeUs(resources::TimePoint time) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  return static_cast<uint64_t>(us) & 0x00FF'FFFF'FFFF'FFFFULL;
}

std::vector<uint8_t> EncodeSetOutputSequence(protocol::OutputID id,
                                             std::span<const protocol::TimedOutputTargetPtr> entries) {
  bodyWriter w(3 + 16 * entries.size());
  w.u16(static_cast<uint16_t>(entries.size()));
  w.u8(static_cast<uint8_t>(id.Value()));
  for (const auto& entry : entries) {
    w.u64(sequenceTimeUs(entry->Timestamp()));
    w.f32(entry->Target()->Value());
    w.f32(entry->Target()->RateLimit());
  }
  return w.take();
}

std::vector<uint8_t> EncodeSetOutputProtocol(protocol::OutputID id, protocol::OutputProtocolType protocolType) {
  return {static_cast<uint8_t>(id.Value()), static_cast<uint8_t>(resources::ToWire(protocolType))};
}

std::vector<uint8_t> EncodeSetParameter(uint32_t id, uint32_t value) {
  bodyWriter w(8);
  w.u32(id);
  w.u32(value);
  return w.take();
}

}  // namespace thraxel::gen2
