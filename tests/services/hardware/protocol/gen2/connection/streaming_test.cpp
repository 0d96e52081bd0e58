// Streaming against the emulated board: samples, safety switch and fault
// codes, heartbeat, stopping a stream, a vanishing port.
#include <gtest/gtest.h>

#include <algorithm>

#include "emulated_board.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "services/hardware/protocol/gen2/sensor_samples.h"
#include "support/log_capture.h"

namespace thraxel::gen2 {
namespace {

using namespace std::chrono_literals;
using testing::CollectingSink;
using testing::ConnectAndStream;
using testing::EmulatedBoard;
using testing::ErrorCollector;
using testing::Eventually;
using testing::FastOptions;
using testing::Notified;
using testing::QuietBoard;
using thraxel::testing::kHangLimit;

resources::TimePoint WallClockNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

TEST(Gen2StreamingTest, SamplesReachTheirSinksInOrder) {
  auto config = QuietBoard();
  config.faultCodes = {3, 17};
  auto b = EmulatedBoard::Start(config);
  ASSERT_TRUE(b.protocol);
  std::map<int, std::shared_ptr<CollectingSink>> sinks;
  for (int id : {1, 2, 5}) {
    sinks[id] = std::make_shared<CollectingSink>();
    b.protocol->SetInputListener(protocol::InputID(id), sinks[id]);
  }
  auto watcher = b.protocol->Watch();
  watcher->Next();
  const auto before = WallClockNow();
  ConnectAndStream(b);
  ASSERT_TRUE(Eventually([&] { return sinks[5]->Count() >= 40; }));
  const auto after = WallClockNow();

  for (auto& [id, sink] : sinks) {
    SCOPED_TRACE(id);
    const auto samples = sink->Samples();
    ASSERT_GE(samples.size(), 20U);
    for (std::size_t i = 1; i < samples.size(); ++i) {
      ASSERT_EQ(samples[i].time - samples[i - 1].time, 5ms);  // 200 groups a second, none lost
      ASSERT_TRUE(samples[i].active);
    }
    // The board's clock runs on the PC's wall clock.
    EXPECT_GT(samples.front().time, before - 1s);
    EXPECT_LT(samples.back().time, after + 1s);
  }
  // The board's time is known now: a timed target behind it is refused.
  ASSERT_TRUE(b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1200, 0)).ok());
  const auto past = protocol::NewTimedOutputTarget(WallClockNow() - 1s,
                                                   protocol::NewOutputTarget(protocol::OutputID(1), true, 1300, 0));
  EXPECT_EQ(b.protocol->SetOutputTargetSequence({past}).Message(), "sequence must be for targets in the future only");

  // A removed sink gets nothing more.
  b.protocol->SetInputListener(protocol::InputID(1), nullptr);
  const std::size_t removedAt = sinks[1]->Count();
  ASSERT_TRUE(Eventually([&] { return sinks[5]->Count() >= 80; }));
  EXPECT_EQ(sinks[1]->Count(), removedAt);

  // Fault codes were asked for when the connection started; the safety switch
  // came with the start of the stream (1: not pressed).
  EXPECT_TRUE(Eventually([&] { return b.protocol->FaultCodes() == std::vector<int>{3, 17}; }));
  EXPECT_FALSE(b.protocol->LimitSwitchState());
  EXPECT_TRUE(Notified(*watcher, kHangLimit));

  watcher = b.protocol->Watch();
  watcher->Next();
  b.emu->SetSafetySwitch(0);
  EXPECT_TRUE(Notified(*watcher, kHangLimit));
  EXPECT_TRUE(Eventually([&] { return b.protocol->LimitSwitchState(); }));
  b.emu->SetFaultCodes({});
  EXPECT_TRUE(Eventually([&] { return b.protocol->FaultCodes().empty(); }));

  // Close notifies and stops the deliveries.
  watcher = b.protocol->Watch();
  watcher->Next();
  b.protocol->Close();
  EXPECT_TRUE(Notified(*watcher, kHangLimit));
  const std::size_t closedAt = sinks[5]->Count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sinks[5]->Count(), closedAt);
}

// Board times beyond what a nanosecond time point holds: the groups are
// dropped with a log line, and the connection goes on.
TEST(Gen2StreamingTest, TimestampsTooLargeAreDropped) {
  ::thraxel::testing::LogCapture log;
  auto config = QuietBoard();
  config.clockOffsetUs =
      static_cast<int64_t>(kMaxBoardTimestampUs) - emulator::BoardClock::WallNowUs() + 3'600'000'000LL;
  auto b = EmulatedBoard::Start(config);
  auto sink = std::make_shared<CollectingSink>();
  b.protocol->SetInputListener(protocol::InputID(1), sink);
  ConnectAndStream(b);
  EXPECT_TRUE(log.WaitFor("Timestamp exceeds supported range", kHangLimit, 10));
  EXPECT_EQ(sink->Count(), 0U);
  EXPECT_TRUE(b.protocol->DataStreaming());
  // Still answering: an output command goes through.
  EXPECT_TRUE(b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(2), true, 1600, 0)).ok());
}

TEST(Gen2StreamingTest, LostHeartbeatBecomesAnError) {
  ::thraxel::testing::LogCapture log;
  Gen2Options options = FastOptions();
  options.heartbeatPeriod = 1s;  // the protocol's own period
  auto b = EmulatedBoard::Start(QuietBoard(), options);
  ErrorCollector errors(b.protocol->Errors());
  ConnectAndStream(b);
  b.emu->SetHeartbeatAnswers(false);
  const auto lost = std::chrono::steady_clock::now();
  auto error = errors.First();
  ASSERT_TRUE(error.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - lost, 300ms);  // three attempts of 100 ms
  EXPECT_EQ(*error, b.path + ": error with heartbeat: no heartbeat ACK after several retries");
  EXPECT_EQ(log.Count("No heartbeat ACK, retrying..."), 3U);
  // A reported error stops the heartbeat: no second error follows.
  b.emu->SetHeartbeatAnswers(true);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(errors.All().size(), 1U);
  EXPECT_EQ(log.Count("No heartbeat ACK, retrying..."), 3U);
}

TEST(Gen2StreamingTest, AnErrorNobodyReceivesIsDropped) {
  ::thraxel::testing::LogCapture log;
  auto b = EmulatedBoard::Start(QuietBoard());
  ConnectAndStream(b);
  b.emu->SetHeartbeatAnswers(false);
  EXPECT_TRUE(log.WaitFor("No error listener. Cannot send error: " + b.path +
                              ": error with heartbeat: no heartbeat ACK after several retries",
                          3s));
}

// A board keeps streaming through the stop commands (it starts again each time
// it stops, `restarts` times) when the connection begins.
class StubbornStream {
 public:
  StubbornStream(emulator::Board& board, int restarts) : board_(board) {
    (void)board_.Handle(msgAppCmdDsStart, {});
    task_ = std::jthread([this, restarts](std::stop_token stop) {
      int left = restarts;
      while (!stop.stop_requested()) {
        if (left > 0 && !board_.Streaming()) {
          (void)board_.Handle(msgAppCmdDsStart, {});
          --left;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }

 private:
  emulator::Board& board_;
  std::jthread task_;
};

TEST(Gen2StreamingTest, StoppingAStreamThatWasRunning) {
  struct Case {
    const char* name;
    int restarts;
    const char* error;  // empty: Initialize succeeds
  };
  const Case cases[] = {
      {"stops at the first command", 0, ""},
      {"stops at the third command", 2, ""},
      {"never stops", 1000, "unable to stop data streaming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::thraxel::testing::LogCapture log;
    auto b = EmulatedBoard::Start(QuietBoard());
    ASSERT_TRUE(b.protocol);
    StubbornStream stream(b.emu->BoardState(), c.restarts);
    ASSERT_TRUE(Eventually([&] { return b.emu->Stats().sensorMessages > 3; }));
    EXPECT_EQ(b.protocol->Initialize().Message(), c.error);
    EXPECT_EQ(log.Count(": streaming stopped"), static_cast<std::size_t>(std::min(c.restarts + 1, 3)));
    EXPECT_EQ(log.Contains(b.path + ": could not stop data streaming after multiple tries (Ack never received and "
                                    "data keeps streaming)"),
              c.restarts > 2);
  }
}

// The port takes its settle time to close; meanwhile the heartbeat must not
// run into it and report an error.
TEST(Gen2StreamingTest, ClosingWhileStreamingReportsNothing) {
  ::thraxel::testing::LogCapture log;
  Gen2Options options = FastOptions();
  options.handler.closeSettleTime = 3 * options.heartbeatPeriod;
  auto b = EmulatedBoard::Start(QuietBoard(), options);
  ErrorCollector errors(b.protocol->Errors());
  ConnectAndStream(b);
  b.protocol->Close();
  EXPECT_TRUE(errors.All().empty());
  EXPECT_FALSE(log.Contains("No heartbeat ACK"));
  EXPECT_FALSE(b.protocol->DataStreaming());
  EXPECT_EQ(b.protocol->Handshake(), nullptr);
}

// Once the connection is closed (by Close, or by a Reset whose reopening of
// the port fails) nothing of it remains: no outputs, no stream, no safety
// switch or fault codes of the board it was.
TEST(Gen2StreamingTest, AClosedConnectionForgetsTheBoard) {
  struct Case {
    const char* name;
    bool reset;
  };
  for (const Case c : {Case{"close", false}, Case{"reset whose port does not come back", true}}) {
    SCOPED_TRACE(c.name);
    testing::LinkFolder links;
    auto config = QuietBoard();
    config.faultCodes = {3, 17};
    // The port goes away while the board restarts, for longer than the reset waits.
    config.reenumerateOnRestart = true;
    config.restartTime = 5s;
    Gen2Options options = FastOptions();
    options.resetWait = 300ms;
    auto b = EmulatedBoard::Start(config, options, links.Link("board"));
    ConnectAndStream(b);
    ASSERT_TRUE(b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1200, 0)).ok());
    b.emu->SetSafetySwitch(0);
    ASSERT_TRUE(Eventually([&] { return b.protocol->LimitSwitchState(); }));
    ASSERT_TRUE(Eventually([&] { return b.protocol->FaultCodes() == std::vector<int>{3, 17}; }));
    ASSERT_NE(b.protocol->Output(protocol::OutputID(1)), nullptr);
    ASSERT_TRUE(b.protocol->Output(protocol::OutputID(1))->Target()->Active());

    if (c.reset) {
      EXPECT_FALSE(b.protocol->Reset().ok());
    } else {
      b.protocol->Close();
    }
    EXPECT_EQ(b.protocol->Handshake(), nullptr);
    EXPECT_EQ(b.protocol->Output(protocol::OutputID(1)), nullptr);
    EXPECT_EQ(b.protocol->Output(protocol::OutputID(2)), nullptr);
    EXPECT_FALSE(b.protocol->DataStreaming());
    EXPECT_FALSE(b.protocol->LimitSwitchState());
    EXPECT_TRUE(b.protocol->FaultCodes().empty());
    EXPECT_FALSE(b.protocol->SyncNeeded());
  }
}

// A port lost while the run loop waits for a heartbeat's answer (here in the
// second before the stream starts, with slow answers so that the loop is
// nearly always waiting) is reported as the port's error, not dropped.
TEST(Gen2StreamingTest, APortLostDuringAHeartbeatIsReported) {
  ::thraxel::testing::LogCapture log;
  testing::LinkFolder links;
  Gen2Options options = FastOptions();
  options.heartbeatPeriod = 1ms;
  options.streamStartDelay = 60s;  // never streams: Close ends the wait
  auto b = EmulatedBoard::Start(QuietBoard(), options, links.Link("board"));
  ErrorCollector errors(b.protocol->Errors());
  ASSERT_TRUE(b.emu->Run("delay msgAppCmdHeartbeat 80 count=all").ok());
  ASSERT_TRUE(b.protocol->Initialize().ok());
  b.protocol->SyncAllDone();
  auto heartbeats = [&] {
    const auto codes = b.emu->ReceivedCommands();
    return std::count(codes.begin(), codes.end(), msgAppCmdHeartbeat);
  };
  ASSERT_TRUE(Eventually([&] { return heartbeats() >= 4; }));
  EXPECT_FALSE(b.protocol->DataStreaming());

  b.emu->Vanish();
  auto error = errors.First();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind(b.path + ": hardware communication error: ", 0), 0U) << *error;
  EXPECT_FALSE(log.Contains("No error listener"));
}

TEST(Gen2StreamingTest, APortThatVanishesMidStream) {
  auto b = EmulatedBoard::Start(QuietBoard());
  auto sink = std::make_shared<CollectingSink>();
  b.protocol->SetInputListener(protocol::InputID(1), sink);
  ErrorCollector errors(b.protocol->Errors());
  ConnectAndStream(b);
  ASSERT_TRUE(Eventually([&] { return sink->Count() > 10; }));
  b.emu->Vanish();
  auto error = errors.First();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind(b.path + ": ", 0), 0U) << *error;
  EXPECT_EQ(error->rfind(b.path + ": hardware communication error: ", 0), 0U) << *error;
  const auto start = std::chrono::steady_clock::now();
  b.protocol->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangLimit);  // not held up by the vanished port
  EXPECT_EQ(b.protocol->Handshake(), nullptr);
  // No parameter call here: the vanished pseudo-terminal's number may already
  // belong to another test's emulator.
}

}  // namespace
}  // namespace thraxel::gen2
