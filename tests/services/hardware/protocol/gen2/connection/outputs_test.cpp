// Output protocols, output targets and timed targets against the emulated board.
#include <gtest/gtest.h>

#include "emulated_board.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "support/log_capture.h"

namespace thraxel::gen2 {
namespace {

using namespace std::chrono_literals;
using resources::TimePoint;
using testing::EmulatedBoard;
using testing::Eventually;
using testing::Notified;
using testing::QuietBoard;
using thraxel::testing::kHangLimit;

// Wall-clock time cut to whole nanoseconds, the resolution of TimePoint.
TimePoint Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// An active target with rate limit 0, at time `t`, for output 1 unless `oid` says otherwise.
protocol::TimedOutputTargetPtr Timed(TimePoint t, float value, int64_t oid = 1) {
  return protocol::NewTimedOutputTarget(t, protocol::NewOutputTarget(protocol::OutputID(oid), true, value, 0));
}

// Uses EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions returning void;
// callers check `b.protocol` themselves.
EmulatedBoard Connected() {
  auto b = EmulatedBoard::Start(QuietBoard());
  EXPECT_TRUE(b.protocol && b.protocol->Initialize().ok());
  return b;
}

TEST(Gen2OutputsTest, OutputProtocols) {
  auto b = Connected();
  ASSERT_TRUE(b.protocol);
  auto out = b.protocol->Output(protocol::OutputID(1));
  ASSERT_NE(out, nullptr);
  // Made active first, so that the later protocol change can be seen to deactivate it.
  ASSERT_TRUE(b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1300, 0)).ok());

  EXPECT_EQ(b.protocol->SetOutputProtocol(protocol::OutputID(1), protocol::OutputProtocolType::Unknown).Message(),
            "setting UNKNOWN output protocol");
  // The same message comes back for a protocol that output 2 does not offer and, below, for an
  // output that does not exist.
  EXPECT_EQ(b.protocol->SetOutputProtocol(protocol::OutputID(2), protocol::OutputProtocolType::Dshot300).Message(),
            "requested output protocol to update not found in the handshake");
  EXPECT_EQ(
      b.protocol->SetOutputProtocol(protocol::OutputID(9), protocol::OutputProtocolType::StandardPwm50Hz).Message(),
      "requested output protocol to update not found in the handshake");
  // Nothing changed.
  EXPECT_EQ(out->Protocol(), protocol::OutputProtocolType::StandardPwm50Hz);
  EXPECT_TRUE(out->Target()->Active());
  EXPECT_EQ(out->Target()->Value(), 1300);

  // The watcher's first Next takes its initial dirty signal, so that only the protocol change
  // below can notify it.
  auto watcher = out->Watch();
  watcher->Next();
  ASSERT_TRUE(b.protocol->SetOutputProtocol(protocol::OutputID(1), protocol::OutputProtocolType::Dshot300).ok());
  EXPECT_TRUE(Notified(*watcher, kHangLimit));
  EXPECT_EQ(out->Protocol(), protocol::OutputProtocolType::Dshot300);
  // A protocol change resets the target to inactive at the new protocol's default.
  EXPECT_FALSE(out->Target()->Active());
  EXPECT_EQ(out->Target()->Value(), 0);  // DShot300's default
  // The board now runs the protocol under its wire code.
  EXPECT_EQ(b.emu->BoardState().Output(1)->protocol, resources::ToWire(protocol::OutputProtocolType::Dshot300));
}

TEST(Gen2OutputsTest, OutputTargetRetries) {
  struct Case {
    int droppedAnswers;
    bool ok;
  };
  // Dropping two answers still succeeds while three fail, so one send is followed by at most two
  // retries.
  for (const Case c : {Case{0, true}, Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.droppedAnswers);
    ::thraxel::testing::LogCapture log;
    auto b = Connected();
    ASSERT_TRUE(b.protocol);
    if (c.droppedAnswers > 0) {
      // The board drops its ok answer to the set-target command `droppedAnswers` times.
      b.emu->Faults().Add({.command = msgAppCmdSetOutputTarget, .message = msgAppOk, .count = c.droppedAnswers});
    }
    auto out = b.protocol->Output(protocol::OutputID(2));
    auto watcher = out->Watch();
    watcher->Next();
    const Status st = b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(2), true, 1800, 400));
    // Retries stop at two, so three dropped answers still log only two retries.
    EXPECT_EQ(log.Count("Retrying setting output target"), static_cast<std::size_t>(std::min(c.droppedAnswers, 2)));
    // Every dropped answer is logged, including the last, after which no retry follows.
    EXPECT_EQ(log.Count("NO APP OK"), static_cast<std::size_t>(c.droppedAnswers));
    if (c.ok) {
      ASSERT_TRUE(st.ok()) << st.Message();
      EXPECT_TRUE(Notified(*watcher, kHangLimit));
      EXPECT_TRUE(out->Target()->Active());
      EXPECT_EQ(out->Target()->Value(), 1800);
      EXPECT_EQ(out->Target()->RateLimit(), 400);
      EXPECT_EQ(b.emu->BoardState().Output(2)->target, 1800);
    } else {
      EXPECT_EQ(st.Message(), "no ack when setting output target, even after multiple retries");
      EXPECT_FALSE(out->Target()->Active());  // still the protocol's inactive default
    }
  }
}

TEST(Gen2OutputsTest, TargetsNeedAConnectedOutput) {
  auto b = EmulatedBoard::Start(QuietBoard());
  ASSERT_TRUE(b.protocol);
  EXPECT_EQ(b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1500, 0)).Message(),
            "this hardware has no controllable outputs");
  EXPECT_EQ(b.protocol->SetOutputProtocol(protocol::OutputID(1), protocol::OutputProtocolType::Dshot300).Message(),
            "this hardware has no controllable outputs");
  // Accepted before Initialize even though no output exists.
  EXPECT_TRUE(b.protocol->SetOutputTargetSequence({Timed(Now() + 1s, 1500)}).ok());  // nothing to do
  ASSERT_TRUE(b.protocol->Initialize().ok());
  // After connecting, a target for an output the board did not report is refused.
  EXPECT_FALSE(b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(7), true, 1500, 0)).ok());
}

TEST(Gen2OutputsTest, AppendingTimedTargets) {
  auto b = Connected();
  ASSERT_TRUE(b.protocol);
  // Five seconds ahead lies past the one-second upload window, so these entries only wait in the
  // pending list.
  const TimePoint t0 = Now() + 5s;
  EXPECT_EQ(b.protocol->SetOutputTargetSequence({Timed(t0, 1500, 9)}).Message(),
            "sequence contains an output that does not exist");
  EXPECT_EQ(b.protocol->SetOutputTargetSequence({Timed(t0, 1500)}).Message(),
            "sequence must target outputs previously activated");
  ASSERT_TRUE(b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1100, 0)).ok());

  // Accepted now that output 1 has an active target.
  ASSERT_TRUE(b.protocol->SetOutputTargetSequence({Timed(t0, 1200)}).ok());
  // Half a millisecond after the last entry breaks the rule that entries are at least 1 ms apart.
  EXPECT_EQ(b.protocol->SetOutputTargetSequence({Timed(t0 + 500us, 1300)}).Message(),
            "cannot append sequence as timestamps would not be ordered with previous sequence");
  EXPECT_TRUE(b.protocol->SetOutputTargetSequence({Timed(t0 + 1ms, 1300)}).ok());
  // Entries before a failing one stay.
  EXPECT_FALSE(b.protocol->SetOutputTargetSequence({Timed(t0 + 2ms, 1400), Timed(t0 + 2500us, 1450)}).ok());
  // Accepted because the t0+2ms entry of the failed call was kept, and t0+3ms is exactly 1 ms
  // after it.
  EXPECT_TRUE(b.protocol->SetOutputTargetSequence({Timed(t0 + 3ms, 1500)}).ok());
  // t0+2.5ms lies before the last entry at t0+3ms.
  EXPECT_FALSE(b.protocol->SetOutputTargetSequence({Timed(t0 + 2500us, 1500)}).ok());
  // A direct target drops everything pending.
  ASSERT_TRUE(b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1100, 0)).ok());
  // The same t0 as earlier is accepted again because the pending list was cleared.
  EXPECT_TRUE(b.protocol->SetOutputTargetSequence({Timed(t0, 1200)}).ok());
  // So does a protocol change, which also deactivates the output.
  ASSERT_TRUE(
      b.protocol->SetOutputProtocol(protocol::OutputID(1), protocol::OutputProtocolType::StandardPwm400Hz).ok());
  EXPECT_EQ(b.protocol->SetOutputTargetSequence({Timed(t0, 1200)}).Message(),
            "sequence must target outputs previously activated");
}

TEST(Gen2OutputsTest, TimedTargetsAreUploadedInTheirWindow) {
  ::thraxel::testing::LogCapture log;
  auto b = Connected();
  ASSERT_TRUE(b.protocol);
  ASSERT_TRUE(b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1100, 0)).ok());
  // 150 targets 1 ms apart, all inside the next window, and one 1.5 s ahead.
  const TimePoint t0 = Now() + 400ms;
  std::vector<protocol::TimedOutputTargetPtr> list;
  // Values run from 1200 to 1349, one per millisecond.
  for (int k = 0; k < 150; ++k) list.push_back(Timed(t0 + k * 1ms, 1200.0F + static_cast<float>(k)));
  const TimePoint late = Now() + 1500ms;
  list.push_back(Timed(late, 1900));
  ASSERT_TRUE(b.protocol->SetOutputTargetSequence(list).ok());

  // At most 100 entries go up in one pass, so the 150 arrive as 100 and then 50.
  ASSERT_TRUE(log.WaitFor(b.path + " sending 50 sequences to output 1"));
  EXPECT_EQ(log.Count(" sending 100 sequences to output 1"), 1U);
  EXPECT_TRUE(log.Contains("HW time compensation: "));
  // (The line is written just before the message is sent.)
  EXPECT_TRUE(Eventually([&] { return b.emu->BoardState().Output(1)->pendingTimed == 150U; }));
  // The entry 1.5 s ahead lies outside the window, so it is not sent with the others.
  EXPECT_EQ(log.Count(" sending 1 sequences to output 1"), 0U);  // the late one is still pending

  // On the board's clock the targets take effect one after the other; the
  // published state follows on the PC's clock.
  auto out = b.protocol->Output(protocol::OutputID(1));
  // 1349 is the value of the last of the 150, 1200 + 149.
  ASSERT_TRUE(Eventually([&] { return out->Target()->Value() == 1349; }));
  EXPECT_TRUE(Eventually([&] { return b.emu->BoardState().Output(1)->target == 1349; }));
  // The published value may show before the last playback lines are written.
  EXPECT_TRUE(log.WaitFor("Setting output target", kHangLimit, 150));
  // Each of the 150 entries is played back once, whatever pass it was uploaded in.
  EXPECT_EQ(log.Count("Setting output target"), 150U);
  ASSERT_TRUE(log.WaitFor(b.path + " sending 1 sequences to output 1"));
  // The late entry only goes up once it is less than a second away.
  EXPECT_GT(Now(), late - 1s);
  EXPECT_TRUE(Eventually([&] { return out->Target()->Value() == 1900; }));
  EXPECT_EQ(log.Count("Sequence skipped because expired:"), 0U);
}

TEST(Gen2OutputsTest, ExpiredTimedTargetsAreSkippedButPublished) {
  ::thraxel::testing::LogCapture log;
  auto b = Connected();
  ASSERT_TRUE(b.protocol);
  ASSERT_TRUE(b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1100, 0)).ok());
  // Five milliseconds ahead falls inside the margin in which an entry counts as expired, so it is
  // never sent to the board.
  ASSERT_TRUE(b.protocol->SetOutputTargetSequence({Timed(Now() + 5ms, 1700)}).ok());
  ASSERT_TRUE(log.WaitFor("Sequence skipped because expired:"));
  auto out = b.protocol->Output(protocol::OutputID(1));
  // The skipped entry is still published as the output's target, though the board stays at 1100.
  EXPECT_TRUE(Eventually([&] { return out->Target()->Value() == 1700; }));
  EXPECT_EQ(log.Count("sequences to output"), 0U);
  EXPECT_EQ(b.emu->BoardState().Output(1)->target, 1100);
  EXPECT_EQ(b.emu->BoardState().Output(1)->pendingTimed, 0U);
}

TEST(Gen2OutputsTest, ClearingTimedTargets) {
  ::thraxel::testing::LogCapture log;
  auto b = Connected();
  ASSERT_TRUE(b.protocol);
  ASSERT_TRUE(b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1100, 0)).ok());
  const TimePoint t0 = Now() + 300ms;
  // The second entry is two seconds ahead, beyond the window, so only the first is uploaded.
  ASSERT_TRUE(b.protocol->SetOutputTargetSequence({Timed(t0, 1200), Timed(t0 + 2s, 1300)}).ok());
  ASSERT_TRUE(log.WaitFor(" sending 1 sequences to output 1"));
  ASSERT_TRUE(Eventually([&] { return b.emu->BoardState().Output(1)->pendingTimed == 1U; }));
  // Clearing also empties the board's list of uploaded entries, which the next line checks at
  // once.
  ASSERT_TRUE(b.protocol->ClearOutputTargetSequence().ok());
  EXPECT_EQ(b.emu->BoardState().Output(1)->pendingTimed, 0U);
  // Nothing is played back or uploaded later.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(b.protocol->Output(protocol::OutputID(1))->Target()->Value(), 1100);
  EXPECT_EQ(b.emu->BoardState().Output(1)->target, 1100);
  // The one upload logged is the one before the clear; nothing more is sent.
  EXPECT_EQ(log.Count("sequences to output"), 1U);
}

}  // namespace
}  // namespace thraxel::gen2
