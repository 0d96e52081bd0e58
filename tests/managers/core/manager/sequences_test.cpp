/*
 * Tests of action sequence handling through the core manager. Each test's fixture announces board
 * COM1 with a Rig and keeps its fake hardware board, whose recorded sequences show what the
 * manager sent. SetActionSequence is checked for its validation messages, for splitting a sequence
 * per board, for passing sample moments to the recorder, and for the conditions that clear or end
 * a running sequence. Running state is read through ActionSequenceRunningUntil, which holds the
 * last action's time while a sequence runs and kZeroTimePoint otherwise.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig.h"
#include "support/log_capture.h"

namespace thraxel::core::testing {
namespace {

SequenceTarget Target(const std::string& board, int output, float value = 1200) {
  // Active, with the given value and 0 as the last field.
  return SequenceTarget{OutputID{board, protocol::OutputID(output)}, true, value, 0};
}

// `count` actions `step` apart from `start`, each driving COM1's output 1.
std::vector<TimedAction> Evenly(resources::TimePoint start, std::size_t count, std::chrono::nanoseconds step) {
  std::vector<TimedAction> actions;
  actions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Action i runs at start + step * i, so a step of 0 gives equal times. The sample flag is off.
    actions.push_back({start + step * static_cast<int64_t>(i), {Target("COM1", 1)}, false});
  }
  return actions;
}

class SequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts with COM1 announced and ready.
    board_ = rig_.AddBoard("COM1");
    hw_ = std::dynamic_pointer_cast<fakes::HardwareBoard>(board_->Hardware());
  }
  std::size_t SequencesSent() {
    // The count covers every sequence ever sent; clearing does not lower it.
    std::lock_guard lock(hw_->mutex);
    return hw_->sequences.size();
  }

  Rig rig_;
  std::shared_ptr<fakes::CoreBoard> board_;
  std::shared_ptr<fakes::HardwareBoard> hw_;
};

TEST_F(SequenceTest, Checks) {
  const resources::TimePoint soon = rig_.Now() + 1s;
  struct Case {
    std::string name;
    std::vector<TimedAction> sequence;
    std::string error;  // "" when accepted
  };
  // The cases share one rig, so each accepted case clears its sequence before the next runs. The
  // 10000-step limit is inclusive, 1 ms apart is accepted while 500 us is not, and a repeated
  // output is refused only when the two targets are adjacent.
  const std::vector<Case> cases = {
      {"empty", {}, "sequence cannot be empty"},
      {"10000 steps 1 ms apart", Evenly(soon, 10000, 1ms), ""},
      {"10001 steps", Evenly(soon, 10001, 1ms), "sequence cannot exceed 10000 steps"},
      {"zero time", {{resources::kZeroTimePoint, {}, false}}, "timestamps cannot be zero"},
      {"in the past",
       {{rig_.Now() - 1ns, {}, false}},
       "timestamps must be in the future. It is recommended to set a sequence at least one second in the future"},
      {"same time twice", Evenly(soon, 2, 0ns), "timed actions should be in incrementing timestamp order"},
      {"going back",
       {{soon + 5ms, {}, false}, {soon, {}, false}},
       "timed actions should be in incrementing timestamp order"},
      {"half a millisecond apart", Evenly(soon, 2, 500us),
       "timed actions should have at least 1 ms delay between them"},
      {"same output twice in a row",
       {{soon, {Target("COM1", 1), Target("COM1", 1)}, false}},
       "duplicate output id for same action"},
      {"same output with another between",
       {{soon, {Target("COM1", 1), Target("COM1", 2), Target("COM1", 1)}, false}},
       ""},
      {"unknown board",
       {{soon, {Target("COM1", 1)}, false}, {soon + 1ms, {Target("COM7", 1)}, false}},
       "cannot find requested board: COM7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sentBefore = SequencesSent();
    Status st = rig_.manager->SetActionSequence(c.sequence);
    EXPECT_EQ(st.Message(), c.error);
    if (c.error.empty()) {
      // While running, the state holds the time of the last action.
      EXPECT_EQ(rig_.manager->State()->ActionSequenceRunningUntil(), c.sequence.back().time);
      EXPECT_EQ(SequencesSent(), sentBefore + 1);
      ASSERT_TRUE(rig_.manager->ClearActionSequence().ok());
    } else {
      EXPECT_EQ(SequencesSent(), sentBefore);  // refused before anything was sent
      EXPECT_EQ(rig_.manager->State()->ActionSequenceRunningUntil(), resources::kZeroTimePoint);
    }
  }
}

TEST_F(SequenceTest, OutOfOrderActionsAreExplainedInTheLog) {
  const resources::TimePoint soon = rig_.Now() + 1s;
  ::thraxel::testing::LogCapture log;
  EXPECT_FALSE(rig_.manager->SetActionSequence(Evenly(soon, 3, 0ns)).ok());
  const std::vector<std::string> lines = log.Lines();
  // The header is followed by index, lastTime, timestamp and diff, each on its own line.
  auto it = std::find(lines.begin(), lines.end(), "Timed action failed because (index, lastTime, timestamp, diff):");
  ASSERT_NE(it, lines.end());
  ASSERT_GE(lines.end() - it, 5);
  // Index 1: the second action is the first one out of order.
  EXPECT_EQ(*(it + 1), "1");
  EXPECT_EQ(*(it + 2), *(it + 3));  // both actions at one time
  // Equal times give a difference of 0s.
  EXPECT_EQ(*(it + 4), "0s");
}

TEST_F(SequenceTest, RefusedDuringACutoff) {
  rig_.AddDrivenOutput(board_, 1, 1500);
  // With a manual cutoff present, no new sequence is accepted.
  ASSERT_TRUE(rig_.manager->TriggerManualCutoff().ok());
  EXPECT_EQ(rig_.manager->SetActionSequence(Evenly(rig_.Now() + 1s, 1, 1ms)).Message(),
            "cannot set a sequence while a cutoff condition is present");
}

TEST_F(SequenceTest, SplitPerBoardAndSampleMomentsToTheRecorder) {
  auto other = rig_.AddBoard("COM2");
  auto otherHw = std::dynamic_pointer_cast<fakes::HardwareBoard>(other->Hardware());
  const resources::TimePoint t0 = rig_.Now() + 1s;
  // Each board receives only its own targets. The action at t0 + 1ms has no targets, so it goes to
  // the recorder and to neither board.
  const std::vector<TimedAction> sequence = {
      {t0, {Target("COM1", 1, 1100), Target("COM2", 1, 2100)}, true},
      {t0 + 1ms, {}, true},  // a sample only
      {t0 + 2ms, {Target("COM1", 1, 1200)}, false},
  };

  ASSERT_TRUE(rig_.manager->SetActionSequence(sequence).ok());

  {
    std::lock_guard lock(hw_->mutex);
    ASSERT_EQ(hw_->sequences.size(), 1u);
    const auto& sent = hw_->sequences[0];
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->Timestamp(), t0);
    EXPECT_EQ(sent[0]->Target()->Value(), 1100);
    EXPECT_EQ(sent[1]->Timestamp(), t0 + 2ms);
    EXPECT_EQ(sent[1]->Target()->Value(), 1200);
  }
  {
    std::lock_guard lock(otherHw->mutex);
    ASSERT_EQ(otherHw->sequences.size(), 1u);
    ASSERT_EQ(otherHw->sequences[0].size(), 1u);
    EXPECT_EQ(otherHw->sequences[0][0]->Target()->Value(), 2100);
  }
  std::lock_guard lock(rig_.tests->recorder->mutex);
  ASSERT_EQ(rig_.tests->recorder->sampleSequences.size(), 1u);
  // The recorder receives the times of the flagged actions only, t0 and t0 + 1ms, not t0 + 2ms.
  EXPECT_EQ(rig_.tests->recorder->sampleSequences[0], (std::vector<resources::TimePoint>{t0, t0 + 1ms}));
}

TEST_F(SequenceTest, ARefusedSequenceStopsTheRunningOne) {
  const resources::TimePoint soon = rig_.Now() + 1s;
  ASSERT_TRUE(rig_.manager->SetActionSequence(Evenly(soon, 2, 1ms)).ok());

  // Even a sequence refused by validation stops the one already running.
  EXPECT_EQ(rig_.manager->SetActionSequence({}).Message(), "sequence cannot be empty");

  EXPECT_EQ(rig_.manager->State()->ActionSequenceRunningUntil(), resources::kZeroTimePoint);
  // That sequence is cleared exactly once on the board and once on the recorder.
  EXPECT_EQ(board_->sequenceClears, 1);
  std::lock_guard lock(rig_.tests->recorder->mutex);
  EXPECT_EQ(rig_.tests->recorder->sequenceClears, 1);
}

TEST_F(SequenceTest, WhenClearingFailsTooBothErrorsAreLogged) {
  hw_->sequenceError = Error("COM1: the board refused the sequence");
  board_->clearError = Error("COM1: no connection to the board");
  ::thraxel::testing::LogCapture log;

  // The board refuses the sequence and the follow-up clear also fails; the clear's error is
  // returned and both errors are logged.
  EXPECT_EQ(rig_.manager->SetActionSequence(Evenly(rig_.Now() + 1s, 1, 1ms)).Message(),
            "COM1: no connection to the board");

  EXPECT_TRUE(log.Contains("COM1: the board refused the sequence"));
  EXPECT_TRUE(log.Contains("COM1: no connection to the board"));
  // The clearing failed: the sequence still counts as running.
  EXPECT_NE(rig_.manager->State()->ActionSequenceRunningUntil(), resources::kZeroTimePoint);
}

TEST_F(SequenceTest, ARefusingRecorderWithdrawsTheSequence) {
  rig_.tests->recorder->refuse = Error("no test to record into");
  // The recorder's error is returned.
  EXPECT_EQ(rig_.manager->SetActionSequence(Evenly(rig_.Now() + 1s, 1, 1ms)).Message(), "no test to record into");
  EXPECT_EQ(rig_.manager->State()->ActionSequenceRunningUntil(), resources::kZeroTimePoint);
  // Nothing reached the board, so the recorder is consulted before any board receives the
  // sequence.
  EXPECT_EQ(SequencesSent(), 0u);
}

TEST_F(SequenceTest, AManualTargetClearsTheSequence) {
  auto output = rig_.AddDrivenOutput(board_, 1, 0);
  ASSERT_TRUE(rig_.manager->SetActionSequence(Evenly(rig_.Now() + 1s, 2, 1ms)).ok());

  // Setting a target by hand clears the running sequence, and the state changes asynchronously,
  // hence the polling.
  ASSERT_TRUE(rig_.manager->SetOutputTarget({"COM1", protocol::OutputID(1)}, true, 1300, 0).ok());

  ASSERT_TRUE(
      Eventually([&] { return rig_.manager->State()->ActionSequenceRunningUntil() == resources::kZeroTimePoint; }));
  EXPECT_GE(board_->sequenceClears, 1);
}

TEST_F(SequenceTest, EndsWhenItsLastActionHasPassed) {
  const resources::TimePoint last = rig_.Now() + 2s;
  ASSERT_TRUE(rig_.manager->SetActionSequence({{last, {}, false}}).ok());
  rig_.Advance(2s);
  // Expiry is strict: exactly at the last action's time the sequence still runs.
  rig_.manager->ExpireActionSequence();
  EXPECT_EQ(rig_.manager->State()->ActionSequenceRunningUntil(), last);
  rig_.Advance(1ns);
  // One nanosecond later it is cleared.
  rig_.manager->ExpireActionSequence();
  EXPECT_EQ(rig_.manager->State()->ActionSequenceRunningUntil(), resources::kZeroTimePoint);
  EXPECT_EQ(board_->sequenceClears, 0);  // the boards finish on their own
}

TEST_F(SequenceTest, AClearedRecordingClearsTheSequence) {
  ASSERT_TRUE(rig_.manager->SetActionSequence(Evenly(rig_.Now() + 1s, 1, 1ms)).ok());
  // Clearing the recorder ends the sequence asynchronously.
  ASSERT_TRUE(rig_.tests->recorder->Clear().ok());
  EXPECT_TRUE(
      Eventually([&] { return rig_.manager->State()->ActionSequenceRunningUntil() == resources::kZeroTimePoint; }));
}

}  // namespace
}  // namespace thraxel::core::testing
