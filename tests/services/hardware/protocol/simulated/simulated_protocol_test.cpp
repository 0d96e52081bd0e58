/*
 * Drives the simulated board through the Protocol interface and checks it against the model
 * functions. A board is built with a sample rate and delays; Initialize then builds a handshake of
 * eleven inputs and four outputs and starts a sampling task. That task writes each sample set to
 * the sinks registered through SetInputListener. Targets, protocol changes and timed sequences are
 * checked through the outputs and on inputs 8 to 11, which report the output values. Close empties
 * the handshake and stops sampling, while the sinks and the parameter store persist; the last two
 * tests make these calls from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/hardware/protocol/protocol.h"
#include "services/hardware/protocol/simulated/model.h"
#include "services/hardware/protocol/simulated/simulated.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace thraxel::simulated {
namespace {

using namespace std::chrono_literals;
using namespace protocol;  // NOLINT(google-build-using-namespace)
using resources::TimePoint;
using thraxel::testing::Eventually;

// All four delays are zero, so most tests run without the slow simulated operations;
// SlowOperationsTakeTheirTime uses nonzero ones.
constexpr Delays kNoDelays{0ms, 0ms, 0ms, 0ms};

// Sample times are compared against this value, so it reads the system clock and casts to
// nanoseconds, as resources::TimePoint does.
TimePoint Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

struct Written {
  TimePoint time;
  bool active;
  float value;
};

// A sink that keeps every sample it is given.
class Recorder final : public InputStream {
 public:
  // Called from the board's sampling task while the test thread reads, hence the lock in every
  // member.
  void Write(TimePoint time, bool active, float value) override {
    std::lock_guard lock(mutex_);
    samples_.push_back({time, active, value});
  }
  // Returns a copy, so callers can iterate without holding the lock while sampling goes on.
  std::vector<Written> Samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  std::optional<Written> Last() const {
    std::lock_guard lock(mutex_);
    if (samples_.empty()) return std::nullopt;
    return samples_.back();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Written> samples_;
};

// Reports a rejected construction as a test failure; defaults to 1000 Hz with no delays.
std::shared_ptr<Protocol> NewBoard(float rate = 1000, Delays delays = kNoDelays, std::string path = "simulated_1") {
  auto board = NewSimulatedProtocol(path, rate, delays);
  EXPECT_TRUE(board.ok()) << board.Message();
  return *board;
}

// Records every input of the board.
std::vector<std::shared_ptr<Recorder>> Listen(Protocol& board) {
  // Twelve slots, so the index equals the input ID; slot 0 stays null, and inputs 8 to 11 carry
  // the output values.
  std::vector<std::shared_ptr<Recorder>> sinks(12);
  for (int64_t id = 1; id <= 11; ++id) {
    sinks[id] = std::make_shared<Recorder>();
    board.SetInputListener(InputID(id), sinks[id]);
  }
  return sinks;
}

// Waits until input `id` has reported `value` and returns that sample.
std::optional<Written> WaitForValue(const Recorder& sink, float value, std::chrono::milliseconds timeout = 3s) {
  // Returns the first sample with exactly this value, or nullopt if none arrives before the
  // timeout.
  std::optional<Written> found;
  Eventually(
      [&] {
        for (const auto& s : sink.Samples()) {
          // Exact float comparison: the targets are chosen so that the reported output value lands
          // on them exactly.
          if (s.value == value) {
            found = s;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

TEST(SimulatedBoard, SampleRateLimits) {
  testing::LogCapture log;
  struct Case {
    float rate;
    std::string error;
  };
  // Rates below 1 Hz, NaN and rates above 1000 Hz are rejected; an accepted rate gives an empty
  // message.
  const Case cases[] = {
      {0.5f, "simulated hardware has a minimum sample rate of 1 Hz"},
      {0, "simulated hardware has a minimum sample rate of 1 Hz"},
      {std::nanf(""), "simulated hardware has a minimum sample rate of 1 Hz"},
      {1001, "simulated hardware has a maximum sample rate of 1000 Hz"},
      {1, ""},
      {50, ""},
      {1000, ""},
  };
  for (const auto& c : cases) {
    auto board = NewSimulatedProtocol("simulated_1", c.rate);
    EXPECT_EQ(board.Message(), c.error) << c.rate;
  }
  // 50 Hz and 1000 Hz give periods of 1e9 / 50 ns = 20 ms and 1 ms.
  EXPECT_TRUE(log.Contains("Simulated hardware sample period: 20ms"));
  EXPECT_TRUE(log.Contains("Simulated hardware sample period: 1ms"));
}

// Before Initialize the board has no handshake and no outputs, so every output operation fails,
// while the identity, error channel and sync queries still answer.
TEST(SimulatedBoard, ClosedBoardAnswers) {
  auto board = NewBoard();
  EXPECT_EQ(board->Path(), "simulated_1");
  EXPECT_EQ(board->Handshake(), nullptr);
  EXPECT_EQ(board->Output(OutputID(1)), nullptr);
  EXPECT_TRUE(board->DataStreaming());
  EXPECT_FALSE(board->LimitSwitchState());
  EXPECT_TRUE(board->FaultCodes().empty());
  EXPECT_TRUE(board->Identify().ok());
  EXPECT_TRUE(board->Errors().Valid());
  // Errors() hands out receivers on one shared channel each time it is called.
  EXPECT_TRUE(board->Errors().SameChannel(board->Errors()));
  EXPECT_FALSE(board->Errors().TryReceive().has_value());

  EXPECT_FALSE(board->SyncSupported());
  EXPECT_FALSE(board->SyncNeeded());
  board->SyncAllDone();
  EXPECT_EQ(board->SyncClear().Message(), "sync not supported on simulated board");
  // The sync error comes back through the returned receiver, not as a status.
  auto synced = board->SyncSetTime(true, Now()).ReceiveFor(thraxel::testing::kHangLimit);
  ASSERT_TRUE(synced.has_value());
  EXPECT_EQ(synced->Message(), "sync not supported on simulated board");

  EXPECT_EQ(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 1500, 0)).Message(), "could not find output");
  // A null target is reported like a target for an unknown output.
  EXPECT_EQ(board->SetOutputTarget(nullptr).Message(), "could not find output");
  EXPECT_EQ(board->SetOutputProtocol(OutputID(1), OutputProtocolType::Dshot300).Message(), "could not find output");
  EXPECT_EQ(
      board->SetOutputTargetSequence({NewTimedOutputTarget(Now() + 1s, NewOutputTarget(OutputID(1), true, 1500, 0))})
          .Message(),
      "sequence contains an output that does not exist");
  EXPECT_TRUE(board->ClearOutputTargetSequence().ok());
}

// A serial number is ten ASCII letters or digits; the unsigned char cast keeps std::isalnum
// defined for negative char values.
bool IsSerialNumber(const std::string& s) {
  if (s.size() != 10) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

TEST(SimulatedBoard, HandshakeListsElevenInputsAndFourOutputs) {
  testing::LogCapture log;
  auto board = NewBoard();
  ASSERT_TRUE(board->Initialize().ok());
  EXPECT_TRUE(log.Contains("Initializing simulated board: simulated_1"));
  auto hs = board->Handshake();
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->DisplayName(), "Simulated hardware");
  EXPECT_EQ(hs->ModelNumber(), "Sim2000");
  EXPECT_EQ(hs->FirmwareVersion(), "SIM_V0.0");
  EXPECT_EQ(hs->ExpectedFirmwareVersion(), "SIM_V0.0");
  EXPECT_TRUE(hs->InputGroups().empty());
  EXPECT_TRUE(IsSerialNumber(hs->SerialNumber())) << hs->SerialNumber();

  struct InputCase {
    InputType type;
    float min, max;
  };
  // Indexed by input ID minus one; the last four entries are the output value inputs of outputs 1
  // to 4.
  const InputCase inputs[] = {
      {InputType::ForceFZ, -19.6133f, 19.6133f}, {InputType::TorqueMZ, -1, 1},
      {InputType::CurrentHallCurrent, -2, 15},   {InputType::VoltageHVInput, 0, 15},
      {InputType::RotationSpeed, 0, 3141.5928f}, {InputType::TemperaturePT100, 243.15f, 373.15f},
      {InputType::VoltageVin, 5.2f, 6},          {InputType::OutputValueEscSignal, 0, 0},
      {InputType::OutputValueEscSignal, 0, 0},   {InputType::OutputValueEscSignal, 0, 0},
      {InputType::OutputValueEscSignal, 0, 0},
  };
  ASSERT_EQ(hs->Inputs().size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    const auto in = hs->Inputs()[i];
    EXPECT_EQ(in->ID(), InputID(static_cast<int64_t>(i) + 1));
    EXPECT_EQ(in->Type(), inputs[i].type) << i + 1;
    EXPECT_EQ(in->SystemRange(), (Range{inputs[i].min, inputs[i].max})) << i + 1;
  }

  ASSERT_EQ(hs->Outputs().size(), 4u);
  for (int64_t k = 1; k <= 4; ++k) {
    const auto out = hs->Outputs()[k - 1];
    EXPECT_EQ(out->ID(), OutputID(k));
    // Output k reports its value on input 7 + k, so outputs 1 to 4 map to inputs 8 to 11.
    EXPECT_EQ(out->InputID(), InputID(7 + k));
    EXPECT_EQ(out->Type(), k == 1 ? OutputType::ESC : OutputType::Generic);
    const auto protocols = out->SupportedProtocols();
    ASSERT_EQ(protocols.size(), 4u);
    EXPECT_EQ(protocols[0]->Type(), OutputProtocolType::StandardPwm50Hz);
    EXPECT_EQ(protocols[1]->Type(), OutputProtocolType::StandardPwm400Hz);
    EXPECT_EQ(protocols[2]->Type(), OutputProtocolType::Dshot300);
    EXPECT_EQ(protocols[3]->Type(), OutputProtocolType::Oneshot125);
    EXPECT_EQ(protocols[2]->Max(), 2047);

    // Each output starts on PWM 50 Hz with an inactive target of 1000 and no rate limit.
    auto live = board->Output(OutputID(k));
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->Protocol(), OutputProtocolType::StandardPwm50Hz);
    auto target = live->Target();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->OutputID(), OutputID(k));
    EXPECT_FALSE(target->Active());
    EXPECT_EQ(target->Value(), 1000);
    EXPECT_EQ(target->RateLimit(), 0);
  }
  EXPECT_EQ(board->Output(OutputID(0)), nullptr);
  EXPECT_EQ(board->Output(OutputID(5)), nullptr);

  // A new serial number for every handshake, also the empty one of Close.
  const std::string first = hs->SerialNumber();
  // Initialize on an already connected board rebuilds the handshake with a new serial number and
  // the full input list.
  ASSERT_TRUE(board->Initialize().ok());
  const std::string second = board->Handshake()->SerialNumber();
  EXPECT_TRUE(IsSerialNumber(second));
  EXPECT_NE(second, first);
  EXPECT_EQ(board->Handshake()->Inputs().size(), 11u);

  board->Close();
  EXPECT_TRUE(log.Contains("Closing simulated board: simulated_1"));
  // Close leaves an empty handshake rather than a null one, with yet another serial number.
  auto empty = board->Handshake();
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->Inputs().empty());
  EXPECT_TRUE(empty->Outputs().empty());
  EXPECT_EQ(empty->DisplayName(), "Simulated hardware");
  EXPECT_TRUE(IsSerialNumber(empty->SerialNumber()));
  EXPECT_NE(empty->SerialNumber(), second);
  EXPECT_EQ(board->Output(OutputID(1)), nullptr);
}

// Runs at two rates, so the spacing check is not tied to one period.
TEST(SimulatedBoard, SamplesAtExactMultiplesOfThePeriodWithTheModelAtStandstill) {
  for (float rate : {1000.0f, 250.0f}) {
    SCOPED_TRACE(rate);
    // 1e9 / 1000 gives 1 000 000 ns and 1e9 / 250 gives 4 000 000 ns between consecutive sample
    // times.
    const auto dt = std::chrono::nanoseconds(static_cast<int64_t>(1e9f / rate));
    auto board = NewBoard(rate);
    auto sinks = Listen(*board);
    ASSERT_TRUE(board->Initialize().ok());
    ASSERT_TRUE(Eventually([&] { return sinks[7]->Size() >= 40; }));
    // Closing before reading stops the sinks from growing, so all seven lists can be compared
    // index by index.
    board->Close();

    const auto vin = sinks[7]->Samples();
    for (int64_t id = 1; id <= 7; ++id) {
      const auto samples = sinks[id]->Samples();
      ASSERT_GE(samples.size(), 40u) << id;
      // Every input gets every set: the same times as the input voltage.
      ASSERT_EQ(samples.size(), vin.size()) << id;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].time, vin[i].time) << id;
        EXPECT_TRUE(samples[i].active);
        if (i > 0) {
          EXPECT_EQ(samples[i].time - samples[i - 1].time, dt) << id << " " << i;
        }
      }
    }
    for (std::size_t i = 0; i < vin.size(); ++i) {
      const TimePoint t = vin[i].time;
      const float noise = NoiseFactor(t, 0);
      // The input voltage is reported without noise.
      EXPECT_EQ(vin[i].value, 5.5f);
      EXPECT_EQ(sinks[5]->Samples()[i].value, 0.0f);  // throttle 0: no rotation
      EXPECT_EQ(sinks[4]->Samples()[i].value, Voltage(0) * noise);
      // The noise stays within 0.8 to 1.2, so the voltage stays within 20 percent of its
      // standstill value of 8.2.
      EXPECT_NEAR(sinks[4]->Samples()[i].value, 8.2f, 8.2f * 0.2f + 1e-4f);
      EXPECT_EQ(sinks[1]->Samples()[i].value, Thrust(0) * noise);
      EXPECT_EQ(sinks[2]->Samples()[i].value, Torque(0) * noise);
      EXPECT_EQ(sinks[3]->Samples()[i].value, Current(0) * noise);
      // The temperature does not depend on speed: it is kTemperature scaled by the same noise.
      EXPECT_EQ(sinks[6]->Samples()[i].value, kTemperature * noise);
    }
  }
}

TEST(SimulatedBoard, FullThrottleUnderPwm50TurnsAtTheModelSpeedAndPwm400StandsStill) {
  auto board = NewBoard();
  auto sinks = Listen(*board);
  ASSERT_TRUE(board->Initialize().ok());
  // 2000 under PWM 50 Hz is throttle 1, and with rate limit 0 the output value jumps straight
  // there.
  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 2000, 0)).ok());
  auto reached = WaitForValue(*sinks[8], 2000);
  ASSERT_TRUE(reached.has_value());
  EXPECT_TRUE(reached->active);

  // Two sets later the model has settled on full speed.
  const float full = RotationSpeed(CalcThrottlePercent(OutputProtocolType::StandardPwm50Hz, 2000));
  EXPECT_NEAR(full, 1683.7f, 1e-3f);
  // At 1000 Hz, a rotation sample more than 2 ms after the output reached 2000 is at least two
  // sets later.
  ASSERT_TRUE(Eventually([&] {
    auto rotation = sinks[5]->Samples();
    return rotation.size() >= 2 && rotation.back().time > reached->time + 2ms;
  }));
  auto rotation = sinks[5]->Samples();
  auto thrusts = sinks[1]->Samples();
  const Written& last = rotation.back();
  // The noise factor is taken at the current speed, so the spread grows with rotation.
  EXPECT_EQ(last.value, full * NoiseFactor(last.time, full));
  // Every input gets every set, so the thrust sample at the same index carries the same time as
  // the rotation sample.
  const Written& lastThrust = thrusts[rotation.size() - 1];
  EXPECT_EQ(lastThrust.time, last.time);
  EXPECT_EQ(lastThrust.value, Thrust(full) * NoiseFactor(last.time, full));

  // The same value under PWM 400 Hz gives no rotation.
  ASSERT_TRUE(board->SetOutputProtocol(OutputID(1), OutputProtocolType::StandardPwm400Hz).ok());
  // Changing the protocol resets the target to an inactive default, so 2000 is set again; under
  // PWM 400 Hz it maps to throttle 0.
  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 2000, 0)).ok());
  // Clearing drops the samples from before the protocol change, so only PWM 400 Hz sets are
  // checked.
  sinks[5]->Clear();
  ASSERT_TRUE(Eventually([&] { return sinks[5]->Size() >= 100; }));
  board->Close();
  for (const auto& r : sinks[5]->Samples()) EXPECT_EQ(r.value, 0.0f);
}

TEST(SimulatedBoard, OutputValueFollowsTheTargetAtItsRateLimit) {
  auto board = NewBoard();
  auto sinks = Listen(*board);
  ASSERT_TRUE(board->Initialize().ok());
  // With no rate limit the value reaches the initial target at the first tick.
  auto start = WaitForValue(*sinks[8], 1000);
  // The initial target is inactive, and its value is reported as inactive.
  ASSERT_TRUE(start.has_value());
  EXPECT_FALSE(start->active);
  EXPECT_EQ(sinks[8]->Samples().front().value, 1000);

  // The watcher's creation mark is taken first, so the later Next waits for the target change
  // itself.
  auto watcher = board->Output(OutputID(1))->Watch();
  watcher->Next();  // the creation mark
  sinks[8]->Clear();
  // A rate of 100 per second at one step per 50 ms tick is 100 × 0.05 = 5 per step: 1005, 1010 and
  // so on.
  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 1500, 100)).ok());
  watcher->Next();  // the target change
  ASSERT_TRUE(Eventually([&] { return sinks[8]->Size() >= 5; }));
  board->Close();
  watcher->Close();

  auto steps = sinks[8]->Samples();
  float previous = 1000;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].value, previous + 5) << i;
    EXPECT_TRUE(steps[i].active);
    previous = steps[i].value;
    if (i > 0) {
      // One step per 50 ms tick (a late tick is late, never early by much).
      EXPECT_GE(steps[i].time - steps[i - 1].time, 25ms);
    }
  }
  EXPECT_EQ(board->Handshake()->Outputs().size(), 0u);
}

TEST(SimulatedBoard, OutputValueMovesDownAndIdlesWhileInactive) {
  auto board = NewBoard();
  auto sinks = Listen(*board);
  ASSERT_TRUE(board->Initialize().ok());
  ASSERT_TRUE(WaitForValue(*sinks[9], 1000).has_value());
  // The value follows an inactive target too; rate 40/s is 2 per tick.
  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(2), false, 990, 40)).ok());
  // From 1000 down to 990 at 2 per tick takes five ticks.
  ASSERT_TRUE(WaitForValue(*sinks[9], 990).has_value());
  board->Close();
  auto samples = sinks[9]->Samples();
  // The initial 1000 plus five steps of 2 down to 990 make at least six samples.
  ASSERT_GE(samples.size(), 6u);
  for (std::size_t i = 1; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].value, samples[i - 1].value - 2) << i;
    EXPECT_FALSE(samples[i].active);
  }
  // The output value inputs are expected to get a sample only when the value changes.
  EXPECT_EQ(sinks[8]->Size(), 1u);  // output 1 never moved after its first tick
}

TEST(SimulatedBoard, OutputProtocolsAndTheirDefaults) {
  testing::LogCapture log;
  auto board = NewBoard();
  ASSERT_TRUE(board->Initialize().ok());
  // Output 3 is Generic; the cases cover its four listed protocols and three it does not list.
  auto out = board->Output(OutputID(3));
  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(3), true, 1800, 0)).ok());
  auto watcher = out->Watch();
  watcher->Next();

  struct Case {
    OutputProtocolType protocol;
    std::string error;
    float def;
  };
  const Case cases[] = {
      {OutputProtocolType::Dshot300, "", 0},
      {OutputProtocolType::Oneshot125, "", 125},
      {OutputProtocolType::StandardPwm400Hz, "", 1000},
      {OutputProtocolType::StandardPwm100Hz, "requested output protocol not supported by the output", 0},
      {OutputProtocolType::Unknown, "requested output protocol not supported by the output", 0},
      {OutputProtocolType::Multishot, "requested output protocol not supported by the output", 0},
      {OutputProtocolType::StandardPwm50Hz, "", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(resources::ToWire(c.protocol));
    // Each case first sets a target of 42, so a successful protocol change is seen replacing it
    // with the protocol's default.
    ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(3), true, 42, 0)).ok());
    watcher->Next();
    const auto before = out->Target();
    const auto protocolBefore = out->Protocol();
    // A listed protocol succeeds with an empty message; any other leaves both the protocol and the
    // target pointer untouched.
    EXPECT_EQ(board->SetOutputProtocol(OutputID(3), c.protocol).Message(), c.error);
    if (c.error.empty()) {
      watcher->Next();  // notified
      EXPECT_EQ(out->Protocol(), c.protocol);
      auto target = out->Target();
      EXPECT_EQ(target->OutputID(), OutputID(3));
      // In every successful case the reset target is inactive with rate limit 0. Its value is the
      // new protocol's default: 0 for Dshot300, 125 for Oneshot125 and 1000 for PWM.
      EXPECT_FALSE(target->Active());
      EXPECT_EQ(target->Value(), c.def);
      EXPECT_EQ(target->RateLimit(), 0);
      EXPECT_TRUE(
          log.Contains("Simulated output 3 now using protocol " + std::to_string(resources::ToWire(c.protocol))));
    } else {
      EXPECT_EQ(out->Protocol(), protocolBefore);
      EXPECT_EQ(out->Target(), before);
    }
  }
  EXPECT_EQ(board->SetOutputProtocol(OutputID(7), OutputProtocolType::Dshot300).Message(), "could not find output");
  watcher->Close();
  board->Close();
}

TEST(SimulatedBoard, SequenceRules) {
  auto board = NewBoard();
  ASSERT_TRUE(board->Initialize().ok());
  // Builds a timed target with rate limit 0; active defaults to true.
  auto at = [](TimePoint t, int64_t id, float value, bool active = true) {
    return NewTimedOutputTarget(t, NewOutputTarget(OutputID(id), active, value, 0));
  };
  const TimePoint soon = Now() + 10s;
  // Output 2 exists but has not had an active target yet, so it may not be sequenced.
  EXPECT_EQ(board->SetOutputTargetSequence({at(soon, 2, 1500)}).Message(),
            "sequence must target outputs previously activated");
  EXPECT_EQ(board->SetOutputTargetSequence({at(Now() - 1ms, 1, 1500)}).Message(),
            "sequence must be for targets in the future only");
  EXPECT_EQ(board->SetOutputTargetSequence({at(soon, 9, 1500)}).Message(),
            "sequence contains an output that does not exist");
  // A null entry is reported as a missing output.
  EXPECT_EQ(board->SetOutputTargetSequence({nullptr}).Message(), "sequence contains an output that does not exist");

  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 1100, 0)).ok());
  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(2), true, 1100, 0)).ok());
  EXPECT_TRUE(board->SetOutputTargetSequence({at(soon, 1, 1200)}).ok());
  // Each new entry must come at least 1 ms after the output's last queued one: 500 µs later and 1
  // ms earlier are both refused, while exactly 1 ms later is accepted.
  EXPECT_EQ(board->SetOutputTargetSequence({at(soon + 500us, 1, 1300)}).Message(),
            "cannot append sequence as timestamps would not be ordered with previous sequence");
  EXPECT_EQ(board->SetOutputTargetSequence({at(soon - 1ms, 1, 1300)}).Message(),
            "cannot append sequence as timestamps would not be ordered with previous sequence");
  EXPECT_TRUE(board->SetOutputTargetSequence({at(soon + 1ms, 1, 1300)}).ok());
  // Another output has a sequence of its own.
  EXPECT_TRUE(board->SetOutputTargetSequence({at(soon, 2, 1300)}).ok());
  // Within one call the spacing is checked too.
  EXPECT_EQ(board->SetOutputTargetSequence({at(soon + 2ms, 2, 1), at(soon + 2500us, 2, 2)}).Message(),
            "cannot append sequence as timestamps would not be ordered with previous sequence");
  board->Close();
}

TEST(SimulatedBoard, TimedTargetsTakeEffectAtTheirTimeAndFailuresKeepEarlierEntries) {
  auto board = NewBoard();
  auto sinks = Listen(*board);
  ASSERT_TRUE(board->Initialize().ok());
  ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 1100, 0)).ok());
  auto out = board->Output(OutputID(1));

  // 300 ms ahead keeps the entry in the future while the call is checked.
  const TimePoint when = Now() + 300ms;
  auto first = NewTimedOutputTarget(when, NewOutputTarget(OutputID(1), true, 1400, 0));
  auto inactive = NewTimedOutputTarget(when, NewOutputTarget(OutputID(2), true, 1400, 0));
  // The second entry fails; the first stays pending and is applied.
  EXPECT_EQ(board->SetOutputTargetSequence({first, inactive}).Message(),
            "sequence must target outputs previously activated");
  // The failing second entry does not roll back the accepted first one, which has not taken effect
  // yet.
  EXPECT_EQ(out->Target()->Value(), 1100);
  // The output ends up holding the very target object from the timed entry.
  ASSERT_TRUE(Eventually([&] { return out->Target() == first->Target(); }));
  EXPECT_GE(Now(), when);
  // The value moves at the next 50 ms tick and is reported at a sample time
  // after the entry's.
  auto moved = WaitForValue(*sinks[8], 1400);
  ASSERT_TRUE(moved.has_value());
  EXPECT_GE(moved->time, when);
  // Output 2 was never activated, so it keeps its initial value of 1000.
  EXPECT_EQ(board->Output(OutputID(2))->Target()->Value(), 1000);

  // Several entries due in one set: the last one wins.
  auto slow = NewBoard(20);
  // At 20 Hz a set comes every 50 ms, so three entries 1 ms apart, the minimum spacing, fall due
  // in the same set.
  ASSERT_TRUE(slow->Initialize().ok());
  ASSERT_TRUE(slow->SetOutputTarget(NewOutputTarget(OutputID(1), true, 1100, 0)).ok());
  const TimePoint t0 = Now() + 60ms;
  auto last = NewTimedOutputTarget(t0 + 2ms, NewOutputTarget(OutputID(1), true, 1300, 0));
  ASSERT_TRUE(
      slow->SetOutputTargetSequence({NewTimedOutputTarget(t0, NewOutputTarget(OutputID(1), true, 1200, 0)),
                                     NewTimedOutputTarget(t0 + 1ms, NewOutputTarget(OutputID(1), true, 1250, 0)), last})
          .ok());
  ASSERT_TRUE(Eventually([&] { return slow->Output(OutputID(1))->Target() == last->Target(); }));
  slow->Close();
  board->Close();
}

TEST(SimulatedBoard, TargetsProtocolsAndClearDropPendingTimedTargets) {
  struct Case {
    const char* name;
    std::function<Status(Protocol&)> drop;
  };
  // Each action is expected to drop the pending timed target of output 1, even when the action
  // concerns output 2.
  const Case cases[] = {
      {"target", [](Protocol& b) { return b.SetOutputTarget(NewOutputTarget(OutputID(1), true, 1200, 0)); }},
      {"target of another output",
       [](Protocol& b) { return b.SetOutputTarget(NewOutputTarget(OutputID(2), false, 1000, 0)); }},
      {"clear", [](Protocol& b) { return b.ClearOutputTargetSequence(); }},
      {"protocol of another output",
       [](Protocol& b) { return b.SetOutputProtocol(OutputID(2), OutputProtocolType::Dshot300); }},
  };
  // One board per case, all waiting at once.
  std::vector<std::shared_ptr<Protocol>> boards;
  // One due time for all boards, so a single sleep past it covers every case.
  const TimePoint due = Now() + 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = NewBoard();
    ASSERT_TRUE(board->Initialize().ok());
    ASSERT_TRUE(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 1200, 0)).ok());
    ASSERT_TRUE(
        board->SetOutputTargetSequence({NewTimedOutputTarget(due, NewOutputTarget(OutputID(1), true, 1700, 0))}).ok());
    ASSERT_TRUE(c.drop(*board).ok());
    boards.push_back(board);
  }
  std::this_thread::sleep_until(due + 100ms);
  for (std::size_t i = 0; i < boards.size(); ++i) {
    // Still 1200: the 1700 entry that fell due was never applied.
    EXPECT_EQ(boards[i]->Output(OutputID(1))->Target()->Value(), 1200) << cases[i].name;
    boards[i]->Close();
  }
}

TEST(SimulatedBoard, ParameterStore) {
  testing::LogCapture log;
  auto board = NewBoard();
  const std::vector<BoardParameter> initial = {{1, 0x1234}, {2, 0x5678}, {3, 0x9ABC}};
  // Works without a connection.
  auto parameters = board->GetBoardParameters();
  ASSERT_TRUE(parameters.ok());
  EXPECT_EQ(*parameters, initial);

  // Only existing IDs can be set; an unknown ID is refused and not added.
  EXPECT_EQ(board->SetBoardParameter({4, 1}).Message(), "could not find parameter to update");
  EXPECT_EQ(*board->GetBoardParameters(), initial);  // nothing added

  ASSERT_TRUE(board->SetBoardParameter({2, 0xBEEF}).ok());
  EXPECT_EQ(*board->GetBoardParameters(), (std::vector<BoardParameter>{{1, 0x1234}, {2, 0xBEEF}, {3, 0x9ABC}}));

  // The store survives a connection and its closing.
  ASSERT_TRUE(board->Initialize().ok());
  board->Close();
  EXPECT_EQ((*board->GetBoardParameters())[1], BoardParameter(2, 0xBEEF));

  // Clearing erases the data and keeps the entries.
  ASSERT_TRUE(board->ClearBoardParameters().ok());
  // Clearing zeroes each value but keeps the IDs, so they can still be set.
  EXPECT_EQ(*board->GetBoardParameters(), (std::vector<BoardParameter>{{1, 0}, {2, 0}, {3, 0}}));
  ASSERT_TRUE(board->SetBoardParameter({3, 7}).ok());
  EXPECT_EQ((*board->GetBoardParameters())[2], BoardParameter(3, 7));
}

TEST(SimulatedBoard, SlowOperationsTakeTheirTime) {
  using Clock = std::chrono::steady_clock;
  // ASSERT macros need a function returning void, hence the std::function<void()> wrapper.
  auto measure = [](const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    return Clock::now() - start;
  };
  // The real durations, once each: 1 s to connect, 500 ms for a parameter read.
  auto board = NewBoard(50, Delays{});
  // Delays{} gives the board its real durations; only the lower bound is checked.
  EXPECT_GE(measure([&] { ASSERT_TRUE(board->Initialize().ok()); }), 1s);
  EXPECT_GE(measure([&] { ASSERT_TRUE(board->GetBoardParameters().ok()); }), 500ms);
  board->Close();

  // Reset, flashing and the parameter writes wait their configured durations.
  auto quick = NewBoard(50, Delays{0ms, 30ms, 60ms, 20ms});
  // As this board's timings show, the second, third and fourth delays apply to reset, flashing and
  // the parameter writes.
  EXPECT_GE(measure([&] { ASSERT_TRUE(quick->Reset().ok()); }), 30ms);
  EXPECT_GE(measure([&] { ASSERT_TRUE(quick->FlashFirmware(std::nullopt).ok()); }), 60ms);
  EXPECT_GE(measure([&] { ASSERT_TRUE(quick->SetBoardParameter({1, 1}).ok()); }), 20ms);
  EXPECT_GE(measure([&] { ASSERT_TRUE(quick->ClearBoardParameters().ok()); }), 20ms);
}

TEST(SimulatedBoard, CloseStopsSamplingAndNotifiesAndInitializeStartsAfresh) {
  testing::LogCapture log;
  auto board = NewBoard();
  auto watcher = board->Watch();
  watcher->Next();  // the creation mark, at most 100 ms later
  auto sinks = Listen(*board);

  ASSERT_TRUE(board->Initialize().ok());
  ASSERT_TRUE(Eventually([&] { return sinks[7]->Size() >= 5; }));
  board->Close();
  watcher->Next();  // Close notified
  const std::size_t stopped = sinks[7]->Size();
  // 30 ms is thirty periods at 1000 Hz, so a task still running would have added samples.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sinks[7]->Size(), stopped);

  // A second Close is harmless.
  board->Close();
  // The second Close leaves the same empty handshake and no outputs.
  EXPECT_EQ(board->Handshake()->Inputs().size(), 0u);
  EXPECT_EQ(board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 1500, 0)).Message(), "could not find output");

  // The registered sinks survive; sampling starts again after the gap, on a
  // fresh grid, and the outputs are new.
  const TimePoint reconnected = Now();
  ASSERT_TRUE(board->Initialize().ok());
  ASSERT_TRUE(Eventually([&] { return sinks[7]->Size() >= stopped + 5; }));
  auto samples = sinks[7]->Samples();
  // Index stopped is the first sample of the new connection.
  EXPECT_GE(samples[stopped].time, reconnected);
  // The new outputs start with inactive targets again.
  EXPECT_EQ(board->Output(OutputID(1))->Target()->Active(), false);

  // Reset and flashing close the board.
  ASSERT_TRUE(board->Reset().ok());
  EXPECT_EQ(board->Handshake()->Outputs().size(), 0u);
  // Reset has notified the board watcher.
  watcher->Next();
  ASSERT_TRUE(board->Initialize().ok());
  ASSERT_TRUE(board->FlashFirmware(std::vector<uint8_t>{1, 2, 3}).ok());
  // Custom data and the protocol firmware are logged as two different kinds of flash.
  EXPECT_TRUE(log.Contains("Simulated firmware flash with custom firmware data (5 seconds)"));
  EXPECT_EQ(board->Handshake()->Outputs().size(), 0u);
  ASSERT_TRUE(board->FlashFirmware(std::nullopt).ok());
  EXPECT_TRUE(log.Contains("Simulated firmware flash with protocol firmware (5 seconds)"));
  watcher->Next();
  watcher->Close();

  // A sink can be replaced or removed.
  ASSERT_TRUE(board->Initialize().ok());
  auto replacement = std::make_shared<Recorder>();
  board->SetInputListener(InputID(7), replacement);
  // A null sink unregisters input 6, so its old recorder stops growing.
  board->SetInputListener(InputID(6), nullptr);
  ASSERT_TRUE(Eventually([&] { return replacement->Size() >= 3; }));
  const std::size_t removedAt = sinks[6]->Size();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sinks[6]->Size(), removedAt);
  board->Close();
}

TEST(SimulatedBoard, InitializeOnAConnectedBoardKeepsOneSamplingTask) {
  auto board = NewBoard();
  auto sinks = Listen(*board);
  ASSERT_TRUE(board->Initialize().ok());
  ASSERT_TRUE(Eventually([&] { return sinks[7]->Size() >= 5; }));
  // A second Initialize while connected must not start a second sampling task.
  ASSERT_TRUE(board->Initialize().ok());
  const std::size_t before = sinks[7]->Size();
  ASSERT_TRUE(Eventually([&] { return sinks[7]->Size() >= before + 30; }));
  board->Close();
  auto samples = sinks[7]->Samples();
  // Two tasks would write interleaved or repeated times, so every gap after the second Initialize
  // must be exactly 1 ms.
  for (std::size_t i = before + 1; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].time - samples[i - 1].time, 1ms) << i;
  }
}

// Eight boards at 1000 Hz deliver every sample, in order and without gaps,
// while their outputs, sequences and sinks are changed from other tasks.
TEST(SimulatedBoardConcurrency, EightBoardsDeliverEverySampleWhileDriven) {
  constexpr int kBoards = 8;
  // Takes no lock because each board writes to a sink from one sampling pass at a time; count and
  // gaps are atomic because the test thread reads them after the boards close.
  struct Checker final : InputStream {
    void Write(TimePoint time, bool, float) override {
      // Called by one sampling pass at a time.
      if (count > 0 && time - last != std::chrono::milliseconds(1)) gaps.fetch_add(1);
      last = time;
      count.fetch_add(1);
    }
    TimePoint last{};
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> gaps{0};
  };
  std::vector<std::shared_ptr<Protocol>> boards;
  // One checker per board for each of inputs 1 to 7, whose sinks the drivers never replace.
  std::vector<std::vector<std::shared_ptr<Checker>>> checkers(kBoards);
  for (int b = 0; b < kBoards; ++b) {
    boards.push_back(NewBoard(1000, kNoDelays, "simulated_" + std::to_string(b + 1)));
    for (int64_t id = 1; id <= 7; ++id) {
      checkers[b].push_back(std::make_shared<Checker>());
      boards[b]->SetInputListener(InputID(id), checkers[b].back());
    }
    ASSERT_TRUE(boards[b]->Initialize().ok());
  }

  std::atomic<bool> stop{false};
  std::vector<std::jthread> drivers;
  // Two drivers, offset by one board, cycle through all eight boards.
  for (int d = 0; d < 2; ++d) {
    drivers.emplace_back([&, d] {
      int i = 0;
      while (!stop.load()) {
        auto& board = boards[(i + d) % kBoards];
        // Cycles through outputs 1 to 4 with a rate-limited target, then queues two timed targets
        // 5 and 7 ms ahead, 2 ms apart to meet the spacing rule.
        const OutputID oid(1 + (i % 4));
        (void)board->SetOutputTarget(NewOutputTarget(oid, true, 1000 + static_cast<float>(i % 1000), 200));
        (void)board->SetOutputTargetSequence({NewTimedOutputTarget(Now() + 5ms, NewOutputTarget(oid, true, 1500, 0)),
                                              NewTimedOutputTarget(Now() + 7ms, NewOutputTarget(oid, true, 1600, 0))});
        if (i % 7 == 0)
          (void)board->SetOutputProtocol(oid,
                                         i % 2 ? OutputProtocolType::Dshot300 : OutputProtocolType::StandardPwm50Hz);
        if (auto out = board->Output(oid)) (void)out->Target();
        (void)board->Handshake();
        // Replaces or removes the sinks of the output value inputs 8 to 11 while sampling writes
        // to them.
        board->SetInputListener(InputID(8 + (i % 4)), i % 3 ? std::make_shared<Recorder>() : nullptr);
        ++i;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // One second at 1000 Hz is about 1000 sample sets per board.
  std::this_thread::sleep_for(1s);
  stop = true;
  // Clearing the vector joins the jthreads, so no driver calls a board after it is closed.
  drivers.clear();
  for (auto& board : boards) board->Close();

  for (int b = 0; b < kBoards; ++b) {
    for (const auto& c : checkers[b]) {
      EXPECT_GE(c->count.load(), 300) << b;  // about 1000 when the machine keeps up
      // Zero gaps means no sample was skipped or repeated despite the driving.
      EXPECT_EQ(c->gaps.load(), 0) << b;
    }
  }
}

// Close, Initialize and the operations of the board race each other without
// harm (run under ThreadSanitizer).
TEST(SimulatedBoardConcurrency, CloseAndInitializeRaceWithOperations) {
  auto board = NewBoard();
  auto sinks = Listen(*board);
  std::atomic<bool> stop{false};
  // Connects and closes every few milliseconds while the other thread keeps issuing operations, so
  // each operation can land on either state.
  std::jthread reconnecting([&] {
    while (!stop.load()) {
      (void)board->Initialize();
      std::this_thread::sleep_for(3ms);
      board->Close();
    }
  });
  // The results are discarded because any of these calls may fail while the board is closed.
  std::jthread operating([&] {
    while (!stop.load()) {
      (void)board->SetOutputTarget(NewOutputTarget(OutputID(1), true, 1500, 0));
      (void)board->SetOutputProtocol(OutputID(1), OutputProtocolType::Dshot300);
      (void)board->SetOutputTargetSequence(
          {NewTimedOutputTarget(Now() + 2ms, NewOutputTarget(OutputID(1), true, 10, 0))});
      (void)board->ClearOutputTargetSequence();
      if (auto hs = board->Handshake()) (void)hs->Outputs();
      if (auto out = board->Output(OutputID(1))) {
        // Starts and stops watching an output that a concurrent Close may be discarding.
        auto w = out->Watch();
        w->Close();
      }
    }
  });
  std::this_thread::sleep_for(300ms);
  stop = true;
  // Both loops end before the final Close, so sampling has stopped when the samples are read.
  reconnecting.join();
  operating.join();
  board->Close();
  // Within each connection the samples stay in order.
  auto samples = sinks[7]->Samples();
  // The check spans all connections, so each reconnect must also start after the previous
  // connection's last sample time.
  for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_GT(samples[i].time, samples[i - 1].time);
}

}  // namespace
}  // namespace thraxel::simulated
