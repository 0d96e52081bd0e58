#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "services/hardware/protocol/gen2/link/frame.h"

namespace thraxel::gen2 {

// Receive steps of the frame state machine.
enum class MsgStep : uint8_t {
  stepHeader = 0,
  stepMsgTypeCode = 1,  // high byte of the message code
  stepMsgRevCode = 2,   // low byte of the message code
  stepBodyLength = 3,
  stepBody = 4,
  stepCRC = 5,
};

// Cuts a byte stream into gen2 frames and checks their CRC-32.
//
// The bytes may arrive in any chunking: feeding a stream byte by byte or in one
// piece gives the same frames. A frame that is bad (a header byte that does not
// match, a body length above kMaxBodyLength, a wrong checksum) is discarded
// whole, its bytes are counted as dropped, and matching starts again with the
// next byte. There is no rescan inside a discarded frame.
//
// Not thread-safe: one receiving task owns it.
class FrameReceiver {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // A frame with a valid checksum. `body` is valid only during the call.
    virtual void OnFrame(uint16_t code, std::span<const uint8_t> body) = 0;
    // The length field announced more than kMaxBodyLength bytes.
    virtual void OnBodyTooLong() = 0;
    // The checksum did not match; the frame is dropped.
    virtual void OnInvalidChecksum() = 0;
  };

  explicit FrameReceiver(Sink& sink) : sink_(&sink) {}

  void Feed(std::span<const uint8_t> data);

  // Bytes discarded since the last call, and resets the count.
  uint64_t TakeDroppedBytes() {
    const uint64_t n = dropped_;
    dropped_ = 0;
    return n;
  }

  MsgStep Step() const { return step_; }

 private:
  void Reset();
  void DropFrame();  // a bad frame: count every byte received for it, start again

  Sink* sink_;
  MsgStep step_ = MsgStep::stepHeader;
  // Every byte of the frame being received, from its first header byte.
  std::array<uint8_t, kMaxFrameLength> bytes_{};
  std::size_t size_ = 0;
  int headerStep_ = 0;
  int lengthStep_ = 0;
  uint16_t code_ = 0;
  uint16_t length_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace thraxel::gen2
