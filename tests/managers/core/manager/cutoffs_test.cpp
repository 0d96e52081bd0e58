/*
 * Tests how the core manager triggers, refuses, disables and clears cutoffs. The triggers covered
 * are manual calls, a limited signal whose samples trip a fuse, a client leaving, and boards
 * connecting or disconnecting. Each test builds a Rig with boards and driven outputs, acts on the
 * manager, then checks the recorded cutoff, its source, how often each output was targeted and
 * which log lines appeared. Tests that react to clients or polled fuses call WaitForCutoffWorker
 * before asserting. Tests that react to board readiness or a fuse's own report retry with
 * Eventually instead.
 */
#include <gtest/gtest.h>

#include "rig.h"
#include "support/log_capture.h"

namespace thraxel::core::testing {
namespace {

// Exact message TriggerManualCutoff returns while a cutoff is already recorded; it is compared as
// a whole string, so any change to the manager's wording must be copied here.
constexpr const char* kAlreadySet = "cannot trigger a new cutoff, as there is one already set";

// Of four driven outputs only one qualifies: output 2 sits at its cutoff value, output 3 is driven
// inactive and COM2 is not ready, so exactly one SetOutputTarget call is expected.
TEST(CutoffTest, DrivesOnlyActivatedOutputsOfReadyBoards) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  // A board that is not ready returns no activated outputs, so the output added to it below must
  // never be targeted even though it is driven at 1500.
  auto idle = rig.AddBoard("COM2", /*ready=*/false);
  auto driven = rig.AddDrivenOutput(board, 1, 1500);
  auto atCutoff = rig.AddDrivenOutput(board, 2, 0);  // active, but at its cutoff value
  auto inactive = rig.AddDrivenOutput(board, 3, 1500);
  // Drives output 3 inactive, so the manual cutoff is expected to leave it untouched.
  inactive->Drive(false, 1500);
  auto onIdleBoard = rig.AddDrivenOutput(idle, 1, 1500);
  ::thraxel::testing::LogCapture log;

  ASSERT_TRUE(rig.manager->TriggerManualCutoff().ok());

  ASSERT_NE(rig.manager->State()->Cutoff(), nullptr);
  EXPECT_EQ(rig.manager->State()->Cutoff()->Source(), CutoffSource::Manual);
  EXPECT_EQ(driven->targetCalls, 1);
  // The single call must have left the target inactive, not merely have been made.
  EXPECT_FALSE(driven->Target()->Active());
  EXPECT_EQ(atCutoff->targetCalls, 0);
  EXPECT_EQ(inactive->targetCalls, 0);
  EXPECT_EQ(onIdleBoard->targetCalls, 0);
  EXPECT_EQ(log.Count("Setting cutoff"), 1u);
  EXPECT_EQ(log.Count("Cutoff!"), 1u);
}

// With no activated output, a manual trigger still returns ok, but neither it nor a tripping
// sample nor a client leaving records a cutoff.
TEST(CutoffTest, NothingActivatedSetsNoCondition) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  rig.AddDrivenOutput(board, 1, 0);  // at its cutoff value
  auto signal = rig.LimitedSignal();

  EXPECT_TRUE(rig.manager->TriggerManualCutoff().ok());
  // A sample of 20 trips the limited signal's fuse; in ClearingWaitsUntilTheSignalIsBackInRange
  // the same sample does cut off, so only the lack of activated outputs keeps this one empty.
  rig.WriteSample(signal, 20);
  rig.manager->PollCutoffs();
  rig.manager->WaitForCutoffWorker();
  // A client connecting and then leaving would cut off with source NoClient if anything were
  // activated.
  rig.manager->Clients(true);
  rig.manager->Clients(false);
  rig.manager->WaitForCutoffWorker();

  EXPECT_EQ(rig.manager->State()->Cutoff(), nullptr);
  EXPECT_EQ(rig.manager->ClearCutoff().Message(), "no cutoff to clear");
}

TEST(CutoffTest, SecondTriggerFailsAndKeepsTheFirst) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  auto output = rig.AddDrivenOutput(board, 1, 1500);
  ASSERT_TRUE(rig.manager->TriggerManualCutoff().ok());
  // Output 1 is driven again after the first cutoff; the refused second trigger must not touch it,
  // so targetCalls stays at the first cutoff's 1.
  output->Drive(true, 1500);  // driven again behind the cutoff's back

  EXPECT_EQ(rig.manager->TriggerManualCutoff().Message(), kAlreadySet);
  EXPECT_EQ(rig.manager->State()->Cutoff()->Source(), CutoffSource::Manual);
  EXPECT_EQ(output->targetCalls, 1);
}

// One output returning an error makes TriggerManualCutoff return that error, yet the cutoff is
// still recorded and the next output is still driven inactive.
TEST(CutoffTest, ARefusingOutputDoesNotLeaveTheOthersRunning) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  auto refusing = rig.AddDrivenOutput(board, 1, 1500);
  refusing->refuse = Error("COM1: no ack when setting output target, even after multiple retries");
  auto other = rig.AddDrivenOutput(board, 2, 1500);

  EXPECT_EQ(rig.manager->TriggerManualCutoff().Message(),
            "COM1: no ack when setting output target, even after multiple retries");
  EXPECT_NE(rig.manager->State()->Cutoff(), nullptr);
  EXPECT_FALSE(other->Target()->Active());
}

// SetCutoffsDisabled only succeeds in developer mode (see the next test). While disabled, a manual
// trigger returns ok but only logs, and a tripped fuse yields neither a cutoff nor a reported
// condition.
TEST(CutoffTest, DisabledCutoffsChangeNothingAndKeepTheFuse) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  auto output = rig.AddDrivenOutput(board, 1, 1500);
  auto signal = rig.LimitedSignal();
  ASSERT_TRUE(rig.manager->SetDeveloper(true, "s3cret").ok());
  ASSERT_TRUE(rig.manager->SetCutoffsDisabled(true).ok());
  ::thraxel::testing::LogCapture log;

  EXPECT_TRUE(rig.manager->TriggerManualCutoff().ok());
  EXPECT_EQ(log.Count("DEV MODE: cutoffs disabled, NOT cutting off"), 1u);
  rig.WriteSample(signal, 20);
  rig.manager->PollCutoffs();
  rig.manager->WaitForCutoffWorker();
  EXPECT_EQ(rig.manager->State()->Cutoff(), nullptr);
  EXPECT_TRUE(rig.manager->CutoffConditions().empty());
  EXPECT_EQ(output->targetCalls, 0);

  // Enabled again: the next poll finds the fuse the signal kept.
  ASSERT_TRUE(rig.manager->SetCutoffsDisabled(false).ok());
  // This poll gets no new sample; the cutoff it records carries the sample of 20 written while
  // cutoffs were disabled.
  rig.manager->PollCutoffs();
  rig.manager->WaitForCutoffWorker();
  ASSERT_NE(rig.manager->State()->Cutoff(), nullptr);
  EXPECT_EQ(rig.manager->State()->Cutoff()->Source(), CutoffSource::Signal);
  ASSERT_TRUE(rig.manager->State()->Cutoff()->Break().has_value());
  EXPECT_EQ(rig.manager->State()->Cutoff()->Break()->Sample().Value(), 20);
  EXPECT_FALSE(output->Target()->Active());
}

TEST(CutoffTest, DisablingDropsACutoffWithoutTouchingOutputs) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  auto output = rig.AddDrivenOutput(board, 1, 1500);
  // Outside developer mode the request fails with this message and leaves cutoffs enabled, so the
  // manual trigger on the next line takes effect.
  EXPECT_EQ(rig.manager->SetCutoffsDisabled(true).Message(), "cutoffs can only be disabled in developer mode");
  ASSERT_TRUE(rig.manager->TriggerManualCutoff().ok());
  ASSERT_TRUE(rig.manager->SetDeveloper(true, "s3cret").ok());

  // Disabling drops the recorded cutoff but sends nothing to the outputs, so targetCalls keeps the
  // 1 from the trigger above.
  ASSERT_TRUE(rig.manager->SetCutoffsDisabled(true).ok());
  EXPECT_EQ(rig.manager->State()->Cutoff(), nullptr);
  EXPECT_EQ(output->targetCalls, 1);  // the cutoff's own
  // Leaving developer mode enables cutoffs again.
  ASSERT_TRUE(rig.manager->SetDeveloper(false, "").ok());
  EXPECT_FALSE(rig.manager->State()->CutoffsDisabled());
}

// For LimitedSignal, samples of 20, 25 and 30 count as out of range and 5 as in range. ClearCutoff
// is refused until the latest sample is back in range, whatever the last poll reported.
TEST(CutoffTest, ClearingWaitsUntilTheSignalIsBackInRange) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  auto output = rig.AddDrivenOutput(board, 1, 1500);
  auto signal = rig.LimitedSignal();

  rig.WriteSample(signal, 20);
  rig.manager->PollCutoffs();
  rig.manager->WaitForCutoffWorker();
  ASSERT_NE(rig.manager->State()->Cutoff(), nullptr);
  EXPECT_EQ(rig.manager->CutoffConditions().size(), 1u);

  // Still out of range: every new sample trips the fuse again.
  rig.WriteSample(signal, 25);
  rig.manager->PollCutoffs();
  // Refused while the latest sample, 25, is out of range.
  EXPECT_EQ(rig.manager->ClearCutoff().Message(), "cannot clear cutoff due to active cutoff conditions");
  EXPECT_NE(rig.manager->State()->Cutoff(), nullptr);

  // Samples come in bursts: a poll between two bursts reads no new fuse, but
  // the signal is still out of range and clearing stays refused.
  rig.manager->PollCutoffs();
  // The condition list keeps its one entry across a poll that read no new sample.
  EXPECT_EQ(rig.manager->CutoffConditions().size(), 1u);
  EXPECT_EQ(rig.manager->ClearCutoff().Message(), "cannot clear cutoff due to active cutoff conditions");

  // Back in range at the last poll, out of range again since: clearing looks
  // at the signal now.
  rig.WriteSample(signal, 5);
  rig.manager->PollCutoffs();
  // After a poll that read the in-range sample of 5, no condition is listed.
  EXPECT_TRUE(rig.manager->CutoffConditions().empty());
  rig.WriteSample(signal, 30);
  // The conditions list is empty, but ClearCutoff checks the signal's current sample, 30, and
  // refuses.
  EXPECT_EQ(rig.manager->ClearCutoff().Message(), "cannot clear cutoff due to active cutoff conditions");

  rig.WriteSample(signal, 5);
  // The latest sample is 5, so clearing succeeds with no poll in between.
  EXPECT_TRUE(rig.manager->ClearCutoff().ok());
  EXPECT_EQ(rig.manager->State()->Cutoff(), nullptr);
  EXPECT_FALSE(output->Target()->Active());  // clearing leaves the outputs where the cutoff put them
}

TEST(CutoffTest, ActiveTargetsAreRefusedDuringACutoff) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  auto output = rig.AddDrivenOutput(board, 1, 1500);
  // Names board COM1's output 1, the output driven above.
  const OutputID id{"COM1", protocol::OutputID(1)};
  ASSERT_TRUE(rig.manager->TriggerManualCutoff().ok());

  // While cut off, an active target is refused but an inactive one is accepted. After clearing,
  // the active 1200 target is applied.
  EXPECT_EQ(rig.manager->SetOutputTarget(id, true, 1200, 0).Message(),
            "cannot set an output target while in a cutoff condition");
  EXPECT_TRUE(rig.manager->SetOutputTarget(id, false, 0, 0).ok());
  ASSERT_TRUE(rig.manager->ClearCutoff().ok());
  EXPECT_TRUE(rig.manager->SetOutputTarget(id, true, 1200, 0).ok());
  EXPECT_EQ(output->Target()->Value(), 1200);

  // A missing board and a missing output on a known board give distinct messages.
  EXPECT_EQ(rig.manager->SetOutputTarget({"COM9", protocol::OutputID(1)}, false, 0, 0).Message(),
            "cannot find board to set output target");
  EXPECT_EQ(rig.manager->SetOutputTarget({"COM1", protocol::OutputID(9)}, false, 0, 0).Message(),
            "output not found in board");
}

// Clients logs only on a change of state. A leave before any client connected cuts off nothing,
// and a repeated false cuts off no second time. After a clear, a client returning logs again but
// records no cutoff, even though the output was driven again.
TEST(CutoffTest, ClientLeavingCutsOffOnceAndReturningTriggersNothing) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  auto output = rig.AddDrivenOutput(board, 1, 1500);
  ::thraxel::testing::LogCapture log;

  rig.manager->Clients(false);  // nobody yet: nothing to lose
  rig.manager->Clients(true);
  rig.manager->Clients(true);
  rig.manager->Clients(false);
  rig.manager->Clients(false);
  rig.manager->WaitForCutoffWorker();
  EXPECT_EQ(log.Count("A client is connected."), 1u);
  EXPECT_EQ(log.Count("No client connected."), 1u);
  ASSERT_NE(rig.manager->State()->Cutoff(), nullptr);
  EXPECT_EQ(rig.manager->State()->Cutoff()->Source(), CutoffSource::NoClient);
  EXPECT_EQ(output->targetCalls, 1);

  ASSERT_TRUE(rig.manager->ClearCutoff().ok());
  output->Drive(true, 1500);
  rig.manager->Clients(true);
  rig.manager->WaitForCutoffWorker();
  EXPECT_EQ(log.Count("A client is connected."), 2u);
  EXPECT_EQ(rig.manager->State()->Cutoff(), nullptr);
}

TEST(CutoffTest, BoardConnectingWhileAnotherRunsCutsOff) {
  Rig rig;
  auto running = rig.AddBoard("COM1");
  auto output = rig.AddDrivenOutput(running, 1, 1500);

  // Adding COM2 while COM1 has a driven output records a BoardConnected cutoff, which is checked
  // at once without Eventually.
  rig.AddBoard("COM2");

  ASSERT_NE(rig.manager->State()->Cutoff(), nullptr);
  EXPECT_EQ(rig.manager->State()->Cutoff()->Source(), CutoffSource::BoardConnected);
  EXPECT_FALSE(output->Target()->Active());
}

TEST(CutoffTest, BoardDisconnectingCutsOffTheOthers) {
  Rig rig;
  auto running = rig.AddBoard("COM1");
  auto leaving = rig.AddBoard("COM2");
  auto output = rig.AddDrivenOutput(running, 1, 1500);

  // SetReady notifies the board's watchers. The manager handles the change on its own thread,
  // hence Eventually for both the cutoff and the output.
  leaving->SetReady(false);

  ASSERT_TRUE(Eventually([&] { return rig.manager->State()->Cutoff() != nullptr; }));
  EXPECT_EQ(rig.manager->State()->Cutoff()->Source(), CutoffSource::BoardDisconnected);
  EXPECT_TRUE(Eventually([&] { return !output->Target()->Active(); }));
}

// No poll runs in this rig: only the fuse's own report can wake the check.
TEST(CutoffTest, ATrippedFuseReachesTheOutputsWithoutAPoll) {
  // The flag makes the fuse's trip report start the cutoff check, since nothing here calls
  // PollCutoffs.
  Rig rig(/*checkOnFuseTrip=*/true);
  auto board = rig.AddBoard("COM1");
  auto output = rig.AddDrivenOutput(board, 1, 1500);
  auto signal = rig.LimitedSignal();

  rig.WriteSample(signal, 20);

  ASSERT_TRUE(Eventually([&] { return !output->Target()->Active(); }));
  EXPECT_EQ(rig.manager->State()->Cutoff()->Source(), CutoffSource::Signal);
}

TEST(CutoffTest, CutoffClearsTheRunningSequence) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  rig.AddDrivenOutput(board, 1, 1500);
  // A sequence entry one second ahead keeps ActionSequenceRunningUntil past the zero time point
  // until the cutoff resets it.
  ASSERT_TRUE(rig.manager->SetActionSequence({{rig.Now() + 1s, {}, true}}).ok());

  ASSERT_TRUE(rig.manager->TriggerManualCutoff().ok());

  EXPECT_EQ(rig.manager->State()->ActionSequenceRunningUntil(), resources::kZeroTimePoint);
  // At least one ClearOutputTargetSequence call reached the board.
  EXPECT_GE(board->sequenceClears, 1);
}

}  // namespace
}  // namespace thraxel::core::testing
