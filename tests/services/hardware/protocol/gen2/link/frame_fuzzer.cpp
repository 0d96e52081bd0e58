// Fuzzes the frame state machine with raw bytes. The first byte seeds how the
// rest is cut into chunks; the frames, reports and dropped-byte count must be
// the same as when the bytes arrive in one piece, and every byte must be either
// part of a delivered frame, counted as dropped, or still pending.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "services/hardware/protocol/gen2/link/frame.h"
#include "services/hardware/protocol/gen2/link/frame_receiver.h"

namespace {

using thraxel::gen2::FrameReceiver;

struct Seen final : FrameReceiver::Sink {
  std::vector<uint16_t> codes;
  std::vector<uint8_t> bodies;
  std::size_t frameBytes = 0;
  int tooLong = 0;
  int badChecksum = 0;
  uint64_t dropped = 0;

  void OnFrame(uint16_t code, std::span<const uint8_t> body) override {
    if (body.size() > thraxel::gen2::kMaxBodyLength) std::abort();
    codes.push_back(code);
    bodies.insert(bodies.end(), body.begin(), body.end());
    frameBytes += thraxel::gen2::kFramePrefixLength + body.size() + thraxel::gen2::kChecksumLength;
  }
  void OnBodyTooLong() override { ++tooLong; }
  void OnInvalidChecksum() override { ++badChecksum; }

  bool operator==(const Seen& o) const {
    return codes == o.codes && bodies == o.bodies && tooLong == o.tooLong && badChecksum == o.badChecksum &&
           dropped == o.dropped;
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t seed = data[0];
  const std::span<const uint8_t> stream(data + 1, size - 1);

  Seen whole;
  FrameReceiver one(whole);
  one.Feed(stream);
  whole.dropped = one.TakeDroppedBytes();
  Check(whole.frameBytes + whole.dropped <= stream.size());
  Check(stream.size() - whole.frameBytes - whole.dropped <= thraxel::gen2::kMaxFrameLength);

  Seen chunked;
  FrameReceiver pieces(chunked);
  std::size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 64, stream.size() - at);
    pieces.Feed(stream.subspan(at, n));
    chunked.dropped += pieces.TakeDroppedBytes();
    at += n;
  }
  Check(chunked == whole);
  Check(one.Step() == pieces.Step());
  return 0;
}
