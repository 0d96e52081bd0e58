/*
 * Tests the external board protocol, whose inputs and outputs come from client definitions rather
 * than from a device. The tests cover how construction checks output definitions, the default and
 * given handshake names, and the value input added for each output. They also cover sample
 * forwarding to registered sinks, output targets and timed sequences, the parameter store, and the
 * fixed answers for sync, faults and errors. Close, Reset and FlashFirmware are checked to drop
 * the definitions while keeping sinks and parameters. Each test builds its board through
 * NewExternalHardware with zero delays, then observes it through handshakes, watchers, captured
 * logs or Eventually polling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/hardware/protocol/external/external.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace thraxel::external {
namespace {

using namespace std::chrono_literals;
using namespace protocol;  // NOLINT(google-build-using-namespace)
using resources::TimePoint;
using thraxel::testing::Eventually;

// Passed as the last argument of every NewExternalHardware call here, so each board in this file
// is built with the same three zero durations.
constexpr Delays kNoDelays{0ms, 0ms, 0ms};

// Truncated to nanosecond precision so the result compares directly with TimePoint values. It is
// used both as a sample time and to stamp the moment a polled target value was first seen.
TimePoint Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// One Write call as the sink received it, so a test can compare the time, flag and value exactly
// as they were passed to WriteSample.
struct Written {
  TimePoint time;
  bool active;
  float value;
};

// An InputStream sink that appends every Write under a mutex. Samples returns a copy, so a test
// can read it while another thread is still writing, as the concurrency test does.
class Recorder final : public InputStream {
 public:
  // Called by the board for each accepted WriteSample; records the call in arrival order.
  void Write(TimePoint time, bool active, float value) override {
    std::lock_guard lock(mutex_);
    samples_.push_back({time, active, value});
  }
  std::vector<Written> Samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  // Mutable so that the const Samples can still lock it.
  mutable std::mutex mutex_;
  std::vector<Written> samples_;
};

// Builds an output with exactly one protocol definition of type Unknown, the only shape the board
// accepts. Its last number is the default target value: with defaultValue 5, a fresh target reads
// 5. The iid argument is the input that reports this output's value.
OutputDefinitionPtr UnknownProtocolOutput(int64_t oid, int64_t iid, float defaultValue = 0) {
  return NewOutputDefinition(OutputID(oid), InputID(iid), OutputType::ESC,
                             {NewOutputProtocolDefinition(OutputProtocolType::Unknown, 0, 100, 1, defaultValue)});
}

// A board with two client inputs (1, 2) and two outputs (1, 2) reporting
// through inputs 3 and 4.
std::shared_ptr<ExternalHardware> NewTwoByTwo(const std::string& serial = "") {
  // Empty display name, model number and serial make the board pick its defaults, which the
  // handshake test checks. Output 1 defaults to 5, and output 2 defaults to 0.
  auto board =
      NewExternalHardware("external_1",
                          {NewInputDefinition(InputID(1), InputType::ForceFZ, -10, 10),
                           NewInputDefinition(InputID(2), InputType::VoltageHVInput, 0, 60)},
                          {UnknownProtocolOutput(1, 3, 5), UnknownProtocolOutput(2, 4)}, "", "", serial, kNoDelays);
  EXPECT_TRUE(board.ok()) << board.Message();
  return *board;
}

// Returns true for an empty string. The cast to unsigned char keeps std::isalnum defined for chars
// with the high bit set.
bool IsAlnum(const std::string& text) {
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Each case must be refused with its exact message. Zero or two protocols both give the one-only
// message before the type is looked at. One bad second output refuses the whole board even though
// the first output is valid.
TEST(ExternalHardwareTest, RefusesOutputsWithoutExactlyOneUnknownProtocol) {
  const auto pwm = NewOutputProtocolDefinition(OutputProtocolType::StandardPwm50Hz, 700, 2300, 1, 1000);
  const auto unknown = NewOutputProtocolDefinition(OutputProtocolType::Unknown, 0, 1, 1, 0);
  const std::string kOneOnly = "external hardware outputs support one, and only one protocol definitions";
  const std::string kUnknownOnly = "external hardware outputs currently only support unknown protocol type";
  struct Case {
    std::string name;
    std::vector<OutputDefinitionPtr> outputs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"two protocols", {NewOutputDefinition(OutputID(1), InputID(2), OutputType::ESC, {unknown, unknown})}, kOneOnly},
      {"no protocol", {NewOutputDefinition(OutputID(1), InputID(2), OutputType::ESC, {})}, kOneOnly},
      {"protocol type 1", {NewOutputDefinition(OutputID(1), InputID(2), OutputType::ESC, {pwm})}, kUnknownOnly},
      {"second output bad",
       {UnknownProtocolOutput(1, 2), NewOutputDefinition(OutputID(2), InputID(3), OutputType::ESC, {pwm})},
       kUnknownOnly},
  };
  for (const auto& c : cases) {
    auto board = NewExternalHardware("external_1", {NewInputDefinition(InputID(1), InputType::ForceFZ, 0, 1)},
                                     c.outputs, "", "", "", kNoDelays);
    ASSERT_FALSE(board.ok()) << c.name;
    EXPECT_EQ(board.error().Message(), c.message) << c.name;
  }
}

// The handshake exists before any Initialize. With an empty serial the board makes a 4-character
// alphanumeric one. Given names replace the defaults, and the first argument becomes Path.
TEST(ExternalHardwareTest, HandshakeNamesDefaultsAndGivenOnes) {
  auto board = NewTwoByTwo();
  auto hs = board->Handshake();
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->SerialNumber().size(), 4u);
  EXPECT_TRUE(IsAlnum(hs->SerialNumber())) << hs->SerialNumber();
  EXPECT_EQ(hs->DisplayName(), "External hardware");
  EXPECT_EQ(hs->ModelNumber(), "External");
  EXPECT_EQ(hs->FirmwareVersion(), "EXT_V0.0");
  EXPECT_EQ(hs->ExpectedFirmwareVersion(), "EXT_V0.0");
  EXPECT_TRUE(hs->InputGroups().empty());

  auto named = NewExternalHardware("external_2", {NewInputDefinition(InputID(1), InputType::ForceFZ, 0, 1)}, {}, "Rig",
                                   "R-1", "SN-0042", kNoDelays);
  ASSERT_TRUE(named.ok());
  auto namedHs = (*named)->Handshake();
  EXPECT_EQ(namedHs->DisplayName(), "Rig");
  EXPECT_EQ(namedHs->ModelNumber(), "R-1");
  EXPECT_EQ(namedHs->SerialNumber(), "SN-0042");
  EXPECT_EQ((*named)->Path(), "external_2");
}

// Client inputs come first, in the given order. Then there is one OutputValueEscSignal input per
// output, using the ids from the output definitions and a system range of {0, 0}.
TEST(ExternalHardwareTest, AddsOneValueInputPerOutputAndStartsOutputsInactive) {
  auto board = NewTwoByTwo();
  auto hs = board->Handshake();
  const auto inputs = hs->Inputs();
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0]->ID(), InputID(1));
  EXPECT_EQ(inputs[0]->Type(), InputType::ForceFZ);
  EXPECT_EQ(inputs[1]->ID(), InputID(2));
  EXPECT_EQ(inputs[1]->Type(), InputType::VoltageHVInput);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(inputs[2 + k]->ID(), InputID(3 + k));
    EXPECT_EQ(inputs[2 + k]->Type(), InputType::OutputValueEscSignal);
    EXPECT_EQ(inputs[2 + k]->SystemRange(), (Range{0, 0}));
  }
  ASSERT_EQ(hs->Outputs().size(), 2u);
  EXPECT_EQ(hs->Outputs()[1]->InputID(), InputID(4));

  // A fresh target is inactive, holds the definition's default (5), and has rate limit 0. An id
  // with no output gives null rather than an error.
  auto out = board->Output(OutputID(1));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Protocol(), OutputProtocolType::Unknown);
  ASSERT_NE(out->Target(), nullptr);
  EXPECT_FALSE(out->Target()->Active());
  EXPECT_EQ(out->Target()->Value(), 5);
  EXPECT_EQ(out->Target()->RateLimit(), 0);
  EXPECT_EQ(board->Output(OutputID(3)), nullptr);
}

// WriteSample succeeds only for an input that has a registered sink. Input 2 is defined but has no
// sink, so it fails just like the undefined input 9.
TEST(ExternalHardwareTest, WriteSampleReachesTheRegisteredSinkUnchanged) {
  auto board = NewTwoByTwo();
  const TimePoint t = Now() - 5s;  // the client's own time, not checked
  EXPECT_EQ(board->WriteSample(InputID(1), t, true, 1.5f).Message(), "invalid input ID");

  auto sink = std::make_shared<Recorder>();
  board->SetInputListener(InputID(1), sink);
  EXPECT_TRUE(board->WriteSample(InputID(1), t, false, 1.5f).ok());
  EXPECT_EQ(board->WriteSample(InputID(2), t, true, 2).Message(), "invalid input ID");
  EXPECT_EQ(board->WriteSample(InputID(9), t, true, 2).Message(), "invalid input ID");
  const auto samples = sink->Samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].time, t);
  EXPECT_FALSE(samples[0].active);
  EXPECT_EQ(samples[0].value, 1.5f);

  // Passing nullptr removes the sink, and the input goes back to being refused.
  board->SetInputListener(InputID(1), nullptr);
  EXPECT_EQ(board->WriteSample(InputID(1), t, true, 1).Message(), "invalid input ID");
}

// Each watcher->Next waits for one notification: one from setting the target and one from
// re-selecting the protocol.
TEST(ExternalHardwareTest, OutputProtocolAndTargets) {
  testing::LogCapture log;
  auto board = NewTwoByTwo();
  auto out = board->Output(OutputID(1));
  auto watcher = out->Watch();
  watcher->Next();  // the initial mark

  EXPECT_EQ(board->SetOutputProtocol(OutputID(3), OutputProtocolType::Unknown).Message(), "could not find output");
  // A protocol type that the output's single definition lacks is refused, and the target set next
  // is left alone.
  EXPECT_EQ(board->SetOutputProtocol(OutputID(1), OutputProtocolType::StandardPwm50Hz).Message(),
            "requested output protocol not supported by the output");
  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 42, 10)).ok());
  watcher->Next();
  EXPECT_TRUE(out->Target()->Active());
  EXPECT_EQ(out->Target()->Value(), 42);

  // Re-selecting the same Unknown protocol still resets the target to its inactive default, 5 with
  // rate limit 0, and logs the protocol as 0.
  ASSERT_TRUE(board->SetOutputProtocol(OutputID(1), OutputProtocolType::Unknown).ok());
  watcher->Next();
  EXPECT_EQ(out->Protocol(), OutputProtocolType::Unknown);
  EXPECT_FALSE(out->Target()->Active());
  EXPECT_EQ(out->Target()->Value(), 5);
  EXPECT_EQ(out->Target()->RateLimit(), 0);
  EXPECT_TRUE(log.Contains("External output 1 now using protocol 0"));

  EXPECT_EQ(board->SetOutputTarget(NewOutputTarget(OutputID(7), true, 1, 0)).Message(), "could not find output");
  // A null target gets the same message as a missing output.
  EXPECT_EQ(board->SetOutputTarget(nullptr).Message(), "could not find output");
}

// Output 1 is activated first, because a sequence may only target outputs that were already
// activated. Output 2 stays inactive for the third case.
TEST(ExternalHardwareTest, SequenceChecksKeepEntriesBeforeTheFailingOne) {
  auto board = NewTwoByTwo();
  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 10, 0)).ok());
  // Ten seconds ahead, so no entry here reaches its time during the test, and base minus 1s is
  // still in the future.
  const TimePoint base = Now() + 10s;
  auto entry = [](TimePoint t, int64_t oid, float v) {
    return NewTimedOutputTarget(t, NewOutputTarget(OutputID(oid), true, v, 0));
  };
  struct Case {
    std::string name;
    std::vector<TimedOutputTargetPtr> sequence;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"past", {entry(Now() - 1s, 1, 1)}, "sequence must be for targets in the future only"},
      {"missing output", {entry(base, 9, 1)}, "sequence contains an output that does not exist"},
      {"inactive output", {entry(base, 2, 1)}, "sequence must target outputs previously activated"},
      {"0.5 ms spacing",
       {entry(base, 1, 1), entry(base + 500us, 1, 2)},
       "cannot append sequence as timestamps would not be ordered with previous sequence"},
      {"before the pending one",
       {entry(base - 1s, 1, 1)},
       "cannot append sequence as timestamps would not be ordered with previous sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(board->SetOutputTargetSequence(c.sequence).Message(), c.message) << c.name;
  // The entry at `base` appended before the spacing failure stays pending: one
  // 1 ms later is accepted, one 0.5 ms later is not.
  EXPECT_EQ(board->SetOutputTargetSequence({entry(base + 500us, 1, 3)}).Message(),
            "cannot append sequence as timestamps would not be ordered with previous sequence");
  EXPECT_TRUE(board->SetOutputTargetSequence({entry(base + 1ms, 1, 3)}).ok());
  // Clearing drops them all.
  EXPECT_TRUE(board->ClearOutputTargetSequence().ok());
  // With nothing pending, an entry earlier than the cleared ones is accepted, since there is no
  // previous entry to be ordered after.
  EXPECT_TRUE(board->SetOutputTargetSequence({entry(base - 1s, 1, 1)}).ok());
}

// Initialize is called first: the pending entries are applied by the board while it is connected,
// and this test waits for that to happen.
TEST(ExternalHardwareTest, TimedTargetsApplyAtTheirTicksWhileConnected) {
  auto board = NewTwoByTwo();
  ASSERT_TRUE(board->Initialize().ok());
  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 10, 0)).ok());
  auto out = board->Output(OutputID(1));
  // 25 ms ahead leaves room for the sequence to be accepted before its first time passes.
  const TimePoint first = Now() + 25ms;
  const TimePoint second = first + 200ms;
  ASSERT_TRUE(board
                  ->SetOutputTargetSequence({NewTimedOutputTarget(first, NewOutputTarget(OutputID(1), true, 20, 0)),
                                             NewTimedOutputTarget(second, NewOutputTarget(OutputID(1), true, 30, 5))})
                  .ok());
  // Poll the target and note when each value was first seen: never before its
  // timestamp. (A late pass may apply both at once, so 20 may be skipped.)
  std::optional<TimePoint> seen20;
  std::optional<TimePoint> seen30;
  ASSERT_TRUE(Eventually([&] {
    const float value = out->Target()->Value();
    if (value == 20 && !seen20) seen20 = Now();
    if (value == 30 && !seen30) seen30 = Now();
    return seen30.has_value();
  }));
  if (seen20) {
    EXPECT_GE(*seen20, first);
    EXPECT_LT(*seen20, *seen30);
  }
  // The second entry also carries rate limit 5, so seeing it proves that the whole target was
  // replaced, not only its value.
  EXPECT_GE(*seen30, second);
  EXPECT_EQ(out->Target()->RateLimit(), 5);

  // SetOutputTarget drops whatever is pending.
  ASSERT_TRUE(
      board->SetOutputTargetSequence({NewTimedOutputTarget(Now() + 30ms, NewOutputTarget(OutputID(1), true, 40, 0))})
          .ok());
  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 11, 0)).ok());
  // 80 ms is well past the pending entry's 30 ms. If the value 40 had survived SetOutputTarget, it
  // would have been applied by now.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(out->Target()->Value(), 11);
  board->Close();
}

// Parameter 2 is set to 7 and a sink is registered before Initialize. Both must outlive Close even
// though the definitions do not.
TEST(ExternalHardwareTest, CloseDiscardsTheDefinitionsButKeepsSinksAndParameters) {
  testing::LogCapture log;
  auto board = NewTwoByTwo("SN-1");
  auto sink = std::make_shared<Recorder>();
  board->SetInputListener(InputID(1), sink);
  ASSERT_TRUE(board->SetBoardParameter({2, 7}).ok());
  auto watcher = board->Watch();
  watcher->Next();  // the initial mark

  ASSERT_TRUE(board->Initialize().ok());
  EXPECT_TRUE(log.Contains("Initializing external board: external_1"));
  EXPECT_EQ(board->Handshake()->Inputs().size(), 4u);  // Initialize keeps the definitions

  board->Close();
  EXPECT_TRUE(log.Contains("Closing external board: external_1"));
  watcher->Next();  // Close notified
  board->Close();   // twice is harmless
  // Two rounds show that a later Initialize succeeds but never brings the inputs and outputs back.
  // The second round runs on a board already re-initialised after Close.
  for (int round = 0; round < 2; ++round) {
    auto hs = board->Handshake();
    ASSERT_NE(hs, nullptr);
    EXPECT_TRUE(hs->Inputs().empty());
    EXPECT_TRUE(hs->Outputs().empty());
    EXPECT_EQ(hs->DisplayName(), "External hardware");
    EXPECT_EQ(hs->ModelNumber(), "External");
    EXPECT_EQ(hs->SerialNumber().size(), 4u);
    EXPECT_EQ(board->Output(OutputID(1)), nullptr);
    ASSERT_TRUE(board->Initialize().ok());  // not restored
  }
  // The input list is now empty, yet input 1 still accepts samples, because the registered sink
  // survived Close.
  EXPECT_TRUE(board->WriteSample(InputID(1), Now(), true, 3).ok());
  EXPECT_EQ(sink->Samples().size(), 1u);
  auto parameters = board->GetBoardParameters();
  ASSERT_TRUE(parameters.ok());
  EXPECT_EQ(*parameters, (std::vector<BoardParameter>{{1, 0x1234}, {2, 7}, {3, 0x9ABC}}));
  board->Close();
}

TEST(ExternalHardwareTest, ResetAndFlashCloseTheBoard) {
  for (int op = 0; op < 2; ++op) {
    auto board = NewTwoByTwo();
    ASSERT_TRUE(board->Initialize().ok());
    // Op 0 resets the board and op 1 flashes a 3-byte image. Both succeed and leave the board in
    // the same state as after Close.
    const Status s = op == 0 ? board->Reset() : board->FlashFirmware(std::vector<uint8_t>{1, 2, 3});
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(board->Handshake()->Inputs().empty()) << op;
    EXPECT_EQ(board->Output(OutputID(1)), nullptr) << op;
  }
}

// The store holds three ids with fixed starting values. Setting an id it lacks is refused, and
// nothing is added for it.
TEST(ExternalHardwareTest, ParameterStore) {
  auto board = NewTwoByTwo();
  auto parameters = board->GetBoardParameters();
  ASSERT_TRUE(parameters.ok());
  EXPECT_EQ(*parameters, (std::vector<BoardParameter>{{1, 0x1234}, {2, 0x5678}, {3, 0x9ABC}}));
  EXPECT_EQ(board->SetBoardParameter({4, 1}).Message(), "could not find parameter to update");
  ASSERT_TRUE(board->SetBoardParameter({2, 99}).ok());
  EXPECT_EQ(*board->GetBoardParameters(), (std::vector<BoardParameter>{{1, 0x1234}, {2, 99}, {3, 0x9ABC}}));
  // Clearing zeroes the values but keeps ids 1 to 3 in their order.
  ASSERT_TRUE(board->ClearBoardParameters().ok());
  EXPECT_EQ(*board->GetBoardParameters(), (std::vector<BoardParameter>{{1, 0}, {2, 0}, {3, 0}}));
  ASSERT_TRUE(board->SetBoardParameter({3, 5}).ok());  // cleared entries can be stored again
  EXPECT_EQ(board->GetBoardParameters()->back(), (BoardParameter{3, 5}));
}

// SyncSetTime hands back a receiver that already holds the error, so TryReceive gets it without
// waiting. Errors yields the same channel on every call, and nothing is ever sent on it.
TEST(ExternalHardwareTest, FixedAnswersAndNoSynchronisation) {
  auto board = NewTwoByTwo();
  EXPECT_FALSE(board->LimitSwitchState());
  EXPECT_TRUE(board->FaultCodes().empty());
  EXPECT_TRUE(board->DataStreaming());
  EXPECT_TRUE(board->Identify().ok());
  EXPECT_FALSE(board->SyncSupported());
  EXPECT_FALSE(board->SyncNeeded());
  EXPECT_EQ(board->SyncClear().Message(), "sync not supported on external board");
  auto result = board->SyncSetTime(true, Now()).TryReceive();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Message(), "sync not supported on external board");
  EXPECT_TRUE(board->Errors().Valid());
  EXPECT_TRUE(board->Errors().SameChannel(board->Errors()));
  EXPECT_FALSE(board->Errors().TryReceive().has_value());
}

// A writer thread streams samples while a sequencer appends entries 2 ms ahead, up to 50 times,
// and reads the output. Meanwhile the main thread closes and re-initialises the board. After
// Close, output 1 is gone, so Output may return null. That is why the read is guarded and every
// result is ignored.
TEST(ExternalHardwareTest, ConcurrentSamplesTargetsAndClose) {
  auto board = NewTwoByTwo();
  ASSERT_TRUE(board->Initialize().ok());
  auto sink = std::make_shared<Recorder>();
  board->SetInputListener(InputID(1), sink);
  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 1, 0)).ok());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) (void)board->WriteSample(InputID(1), Now(), true, 1);
  });
  std::thread sequencer([&] {
    for (int i = 0; i < 50 && !stop; ++i) {
      (void)board->SetOutputTargetSequence(
          {NewTimedOutputTarget(Now() + 2ms, NewOutputTarget(OutputID(1), true, 2, 0))});
      auto out = board->Output(OutputID(1));
      if (out) (void)out->Target();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(30ms);
  board->Close();
  ASSERT_TRUE(board->Initialize().ok());
  EXPECT_TRUE(Eventually([&] { return !sink->Samples().empty(); }));  // sinks survive Close
  // The stop flag is set only after the check, so the writer keeps going across Close and shows
  // that its samples still reach the sink.
  stop = true;
  writer.join();
  sequencer.join();
  board->Close();
}

}  // namespace
}  // namespace thraxel::external
