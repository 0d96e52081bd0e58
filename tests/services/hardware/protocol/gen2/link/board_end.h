/*
 * A test double for the board side of a link. The constructor starts a reader thread that pulls
 * bytes from the stream, rebuilds frames with FrameReceiver and queues them in a channel, while
 * the test thread writes frames or raw bytes to the same stream. Only closing the stream stops the
 * reader, so the destructor closes it before joining, and Close() lets a test end the link early.
 */
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "resources/byte_stream.h"
#include "resources/channel.h"
#include "services/hardware/protocol/gen2/link/frame.h"
#include "services/hardware/protocol/gen2/link/frame_receiver.h"

namespace thraxel::gen2::testing {

// The board's end of a cable in tests: sends frames or raw bytes, and collects
// the frames the Core sends.
class BoardEnd {
 public:
  struct Frame {
    uint16_t code = 0;
    std::vector<uint8_t> body;
  };

  explicit BoardEnd(std::unique_ptr<resources::ByteStream> stream) : stream_(std::move(stream)) {
    // The thread starts in the constructor body, after stream_ and frames_ are built, because
    // ReadLoop uses both.
    reader_ = std::jthread([this] { ReadLoop(); });
  }
  ~BoardEnd() {
    (void)stream_->Close();
    reader_.join();
  }

  void Send(uint16_t code, const std::vector<uint8_t>& body = {}) { SendRaw(EncodeFrame(code, body)); }
  void SendRaw(const std::vector<uint8_t>& bytes) { (void)stream_->Write(bytes); }
  void Close() { (void)stream_->Close(); }

  std::optional<Frame> NextFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return frames_.ReceiveFor(timeout);
  }

 private:
  class Collector final : public FrameReceiver::Sink {
   public:
    explicit Collector(Channel<Frame>& out) : out_(&out) {}
    void OnFrame(uint16_t code, std::span<const uint8_t> body) override {
      // Copies the body out of the span so that the queued Frame owns its bytes.
      out_->TrySend(Frame{code, std::vector<uint8_t>(body.begin(), body.end())});
    }
    // Over-long bodies and bad checksums put nothing in the channel, so NextFrame returns only
    // frames that decoded.
    void OnBodyTooLong() override {}
    void OnInvalidChecksum() override {}

   private:
    Channel<Frame>* out_;
  };

  void ReadLoop() {
    Collector collector(frames_);
    FrameReceiver receiver(collector);
    std::vector<uint8_t> buffer(4096);
    for (;;) {
      auto n = stream_->Read(buffer);
      // A read error or a zero-byte read, as after Close, ends the loop and with it the thread.
      if (!n.ok() || *n == 0) return;
      receiver.Feed(std::span<const uint8_t>(buffer.data(), *n));
    }
  }

  std::unique_ptr<resources::ByteStream> stream_;
  Channel<Frame> frames_{1000};
  std::jthread reader_;
};

}  // namespace thraxel::gen2::testing
