// The handler end to end over a real pseudo-terminal: the Core's side opens the
// follower through the serial layer, a scripted board answers on the leader.
#include <fcntl.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "board_end.h"
#include "services/hardware/protocol/gen2/link/handler.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "services/hardware/serial/posix_port.h"
#include "support/log_capture.h"

namespace thraxel::gen2 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testing::BoardEnd;

// Sensor data: one group with one value.
Bytes SensorBody(uint64_t timestamp) {
  // The last five bytes come back below as the value {2, 1.0f}: 2, then 0x3F800000, the float 1.0,
  // low byte first.
  Bytes b = {0, 0, 0, 0, 1, 1};
  // The eight timestamp bytes go low byte first.
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(timestamp >> (8 * i)));
  b.insert(b.end(), {2, 0, 0, 0x80, 0x3F});
  return b;
}

class HandlerPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int leader = -1;
    int follower = -1;
    char name[256] = {};
    // name receives the follower's path, which the handler opens later through the serial layer.
    ASSERT_EQ(::openpty(&leader, &follower, name, nullptr, nullptr), 0);
    // Kept open: with no follower descriptor at all the leader reads as hung up.
    follower_ = follower;
    // Adds O_NONBLOCK to the leader's existing flags before it is given to the board end.
    ASSERT_EQ(::fcntl(leader, F_SETFL, ::fcntl(leader, F_GETFL) | O_NONBLOCK), 0);
    name_ = name;
    board_ = std::make_unique<BoardEnd>(
        std::make_unique<serial::PosixPort>("leader", leader, ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
  }

  // Answers the Core's commands until stopped.
  void RunBoard(std::stop_token stop) {
    // A fixed seed makes the chunk sizes the same on each run.
    std::mt19937 rng(1);
    while (!stop.stop_requested()) {
      // The short wait lets a stop request be noticed within about 20 ms.
      auto frame = board_->NextFrame(20ms);
      if (!frame) continue;
      switch (frame->code) {
        case msgGenCmdAck: {
          // Noise on the line first, then the answer cut into pieces.
          Bytes bytes = {0x00, 0x0D, 0x0A, 0x7E};
          const Bytes ok = EncodeFrame(msgAppOk, {});
          bytes.insert(bytes.end(), ok.begin(), ok.end());
          // The first piece is the 4 noise bytes plus 3 header bytes, so the header spans two
          // writes.
          board_->SendRaw(Bytes(bytes.begin(), bytes.begin() + 7));
          board_->SendRaw(Bytes(bytes.begin() + 7, bytes.end()));
          break;
        }
        case msgAppCmdListParams:
          // Parameter records cross frame bodies: the value of 104 starts in the second frame and
          // the value of 131 spans the second and third, so the bodies must be joined up to the
          // Last frame before decoding into the map checked below.
          board_->Send(msgFwGenParamsNormal, {3, 0, 104, 0, 0, 0});
          board_->Send(msgFwGenParamsNormal, {0xEF, 0xCD, 0xAB, 0x00, 131, 0, 0, 0, 0x31, 0x32});
          board_->Send(msgFwGenParamsLast, {0x33, 0x34, 132, 0, 0, 0, 0x35, 0, 0, 0});
          break;
        case msgAppCmdListInputs:
          // 44, 1 and 45, 1 are 300 and 301 low byte first, as expected below.
          board_->Send(msgAppInputsLast, {1, 0, 5, 2, 44, 1, 0, 0, 45, 1, 0, 0});
          break;
        case msgAppCmdDsStart: {
          // The acknowledgement comes first so WaitAppOk returns before the burst arrives.
          board_->Send(msgAppOk);
          // A burst of sensor data in random chunks.
          Bytes stream;
          for (uint64_t t = 1; t <= 200; ++t) {
            const Bytes f = EncodeFrame(msgAppMsgSensorData, SensorBody(t));
            stream.insert(stream.end(), f.begin(), f.end());
          }
          for (std::size_t at = 0; at < stream.size();) {
            // Pieces of 1 to 300 bytes, so frames are cut at arbitrary points.
            const std::size_t n = std::min<std::size_t>(1 + rng() % 300, stream.size() - at);
            board_->SendRaw(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                  stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
          }
          break;
        }
        default:
          break;
      }
    }
  }

  // Only the follower is closed here; the leader belongs to board_.
  void TearDown() override { ::close(follower_); }

  ::thraxel::testing::LogCapture log_;
  int follower_ = -1;
  std::string name_;
  std::unique_ptr<BoardEnd> board_;
};

TEST_F(HandlerPtyTest, ConversationOverARealPort) {
  HandlerOptions options;
  // No settle time, so the close at the end does not add a wait.
  options.closeSettleTime = 0ms;
  // The line is real but the machine may be busy.
  options.ackTimeout = 5s;
  options.listTimeout = 5s;
  auto h = NewHandler(name_, options);
  ASSERT_TRUE(h.ok()) << h.Message();
  Handler& handler = **h;
  std::jthread boardTask([&](std::stop_token stop) { RunBoard(stop); });

  // The board answers this command with noise and msgAppOk, so the result is false.
  auto boot = handler.IsBootloader();
  ASSERT_TRUE(boot.ok()) << boot.Message();
  EXPECT_FALSE(*boot);

  auto params = handler.ListParameters();
  ASSERT_TRUE(params.ok()) << params.Message();
  EXPECT_EQ(*params, (std::map<uint32_t, uint32_t>{{104, 0x00ABCDEF}, {131, 0x34333231}, {132, 0x35}}));

  auto inputs = handler.ListInputs();
  ASSERT_TRUE(inputs.ok()) << inputs.Message();
  EXPECT_EQ(*inputs, (std::vector<decoder::InputDefinition>{{5, 2, 300, 301}}));

  handler.SendMsg(msgAppCmdDsStart);
  EXPECT_TRUE(handler.WaitAppOk().ok());
  uint64_t expected = 1;
  while (expected <= 200) {
    // Waits up to 10 s for a batch of sensor groups; an empty result means the deadline passed.
    auto groups = handler.Boxes().set.Await(std::chrono::steady_clock::now() + 10s, [&](const MailboxSet::Held& held) {
      return handler.Boxes().receivedSensorData.Take(held);
    });
    ASSERT_TRUE(groups.has_value()) << "sensor data " << expected << " missing";
    ASSERT_EQ(groups->size(), 1u);
    // Timestamps must come in send order, 1 to 200, with none lost or repeated.
    EXPECT_EQ((*groups)[0].Timestamp, expected);
    EXPECT_EQ((*groups)[0].Values, (std::vector<decoder::Value>{{2, 1.0f}}));
    ++expected;
  }
  // The 4 noise bytes sent before the acknowledgement.
  EXPECT_TRUE(log_.WaitFor("Gen.2 protocol dropped 4 bytes"));

  // The device vanishes: the read fails, the handler reports and closes.
  boardTask.request_stop();
  boardTask.join();
  // Destroying the board end closes the leader, so the handler's read on the follower fails.
  board_.reset();
  EXPECT_TRUE(log_.WaitFor(name_ + ": handler got read error, stopping read loop: "));
  EXPECT_TRUE(log_.WaitFor("hardware communication error: "));
  EXPECT_TRUE(log_.WaitFor(name_ + ": PORT CLOSED"));
  EXPECT_TRUE(handler.Closed());
}

}  // namespace
}  // namespace thraxel::gen2
