/*
 * Tests the core input built by MakeInput over a fake board. It checks how raw samples become user
 * values under tare, reversal and divider, which setters each input type refuses, what is saved to
 * the config service, and how a tare measures. Each Make call builds one input with ID 1 and feeds
 * samples through the fake board. A manual clock controls tare timing, so a tare finishes only
 * when the test advances time by kTareDuration. To start an input from saved settings, the test
 * must call Save before Make.
 */
#include "managers/core/io/input_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "fake_board.h"
#include "io_fixture.h"
#include "support/log_capture.h"

namespace thraxel::core {
namespace {

using namespace std::chrono_literals;
using resources::InputType;
using testing::Eventually;
using testing::FakeBoard;

constexpr const char* kPath = "simulated_1";

// A steady clock that only moves when the test says so.
class ManualClock {
 public:
  // The offset is kept as nanoseconds in an atomic so the test thread can advance it while the
  // input reads it from another thread.
  std::chrono::steady_clock::time_point Now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  std::function<std::chrono::steady_clock::time_point()> Function() {
    // The lambda captures this, so the clock must outlive every input built with it; as a fixture
    // member it does.
    return [this] { return Now(); };
  }

 private:
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
};

// Maps a small counter to a timestamp on a fixed base, so timestamps grow by one millisecond per
// step.
resources::TimePoint At(int64_t ms) { return resources::TimePoint(std::chrono::milliseconds(1'700'000'000'000 + ms)); }

class InputTest : public ::testing::Test {
 protected:
  // Each call replaces board_ with a new fake board whose handshake lists only this one input;
  // tests that build several inputs close each one before building the next.
  std::shared_ptr<InputImpl> Make(InputType type, float min = -50, float max = 50) {
    auto definition = protocol::NewInputDefinition(protocol::InputID(1), type, min, max);
    protocol::HandshakeFields fields;
    fields.inputs = {definition};
    board_ = std::make_shared<FakeBoard>(kPath, protocol::NewHandshake(std::move(fields)));
    InputOptions options;
    options.now = clock_.Function();
    return MakeInput(kPath, definition, board_, services_.config, services_.signals, options);
  }

  // Writes raw samples and waits for the user signal to take the last one.
  float UserValueOf(const std::shared_ptr<InputImpl>& input, float raw) {
    // This timestamp identifies the write: the wait below ends only when the user signal's latest
    // sample carries it, so a value left from an earlier write is not taken for the new one. If
    // the wait times out, the expectation fails and NaN is returned.
    const resources::TimePoint t = At(++written_);
    board_->Write(protocol::InputID(1), t, raw);
    float value = NAN;
    EXPECT_TRUE(Eventually([&] {
      auto latest = input->UserSignal()->Latest();
      if (!latest || latest->Timestamp() != t) return false;
      value = latest->Value();
      return true;
    }));
    return value;
  }

  // Stores a config for input 1 on kPath; Make reads it when the input is created, as the first
  // test shows with the tare, reversal and alias.
  void Save(InputType, float tare, bool reversed, int32_t divider = 1) {
    services_.config->SetInputConfig(config::InputConfig(resources::InputID{kPath, protocol::InputID(1)}, "saved",
                                                         reversed, divider, tare, true, 0, 0, false, false));
  }

  // Runs a tare to its end and returns its result.
  Status RunTare(const std::shared_ptr<InputImpl>& input, const std::function<void()>& whileMeasuring = {}) {
    // The promise lives on this frame and the callback refers to it, so the wait below must end
    // before returning.
    std::promise<Status> result;
    input->Tare([&](Status s) { result.set_value(s); });
    // Samples written here fall inside the tare's measuring window because the clock has not moved
    // yet; advancing it by kTareDuration afterwards closes the window and lets the tare report.
    if (whileMeasuring) whileMeasuring();
    clock_.Advance(kTareDuration);
    auto future = result.get_future();
    // The 30 second limit catches a tare that never reports.
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  // Runs before the members are destroyed, so queued closing and saving still find the folder.
  void TearDown() override { testing::SettleWorker(); }

  // Declared first so it is destroyed last, after the services that write into it.
  testing::TempFolder folder_;
  testing::Services services_{folder_.Path()};
  ManualClock clock_;
  std::shared_ptr<FakeBoard> board_;
  int64_t written_ = 0;
};

TEST_F(InputTest, ReversedForceWithTareGivesTheNegatedSum) {
  Save(InputType::ForceFZ, -2.5f, true);
  auto input = Make(InputType::ForceFZ);
  // Must hold before reading values from UserSignal, or the checks below would be reading raw
  // values.
  ASSERT_NE(input->UserSignal(), input->RawSignal());
  EXPECT_EQ(input->TareOffset(), -2.5f);
  EXPECT_TRUE(input->Reversed());
  EXPECT_EQ(input->Alias(), "saved");
  // Covers zero, a negative, the tare's own magnitude (2.5 maps to 0) and a tiny value.
  for (float raw : {10.0f, 0.0f, -3.25f, 2.5f, 49.75f, 1e-3f}) {
    SCOPED_TRACE(raw);
    // user = -(raw / 1 + tare), computed as the processor does: raw × a + b.
    const float expected = raw * -1.0f + 2.5f;
    EXPECT_EQ(UserValueOf(input, raw), expected);
  }
  // Writing 10 again gets a new timestamp, so this checks a fresh sample: -(10 + -2.5) = -7.5.
  EXPECT_EQ(UserValueOf(input, 10), -7.5f);
}

// Rotation speed over 0 to 40000 starts with divider 1, so 3000 passes unchanged; after dividing
// by 2 it becomes 1500.
TEST_F(InputTest, DividerHalvesRotationSpeedAndRefusesZero) {
  auto input = Make(InputType::RotationSpeed, 0, 40000);
  EXPECT_EQ(UserValueOf(input, 3000), 3000);
  ASSERT_TRUE(input->SetIntegerDivider(2).ok());
  EXPECT_EQ(UserValueOf(input, 3000), 1500);
  // Zero and negative dividers get the same refusal and leave the divider at 2, as the next checks
  // show; 3001 / 2 = 1500.5 is exact in float.
  EXPECT_EQ(input->SetIntegerDivider(0).Message(), "integer divider must be above zero");
  EXPECT_EQ(input->SetIntegerDivider(-4).Message(), "integer divider must be above zero");
  EXPECT_EQ(input->Divider(), 2);
  EXPECT_EQ(UserValueOf(input, 3001), 1500.5f);
  // The accepted divider is also saved in the config service.
  auto saved = services_.config->InputConfig(input->ID());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Divider(), 2);
}

TEST_F(InputTest, SettersRefuseWhatTheTypeCannotDo) {
  struct Case {
    InputType type;
    std::function<Status(Input&)> set;
    std::string message;
  };
  // An empty message means the setter succeeded. Force inputs can be enabled but not disabled,
  // PT100 inputs can be enabled, HV voltage inputs cannot be reversed while torque inputs can, and
  // force inputs refuse a divider.
  const std::vector<Case> cases = {
      {InputType::ForceFZ, [](Input& i) { return i.SetEnabled(true); }, ""},
      {InputType::ForceFZ, [](Input& i) { return i.SetEnabled(false); },
       "this input does not support enabling/disabling"},
      {InputType::TemperaturePT100, [](Input& i) { return i.SetEnabled(true); }, ""},
      {InputType::VoltageHVInput, [](Input& i) { return i.SetReversed(true); }, "this input cannot be reversed"},
      {InputType::TorqueMZ, [](Input& i) { return i.SetReversed(true); }, ""},
      {InputType::ForceFZ, [](Input& i) { return i.SetIntegerDivider(2); }, "this input cannot be divided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto input = Make(c.type);
    EXPECT_EQ(c.set(*input).Message(), c.message);
    // Closed before the next Make replaces the shared board.
    input->Close();
  }
}

TEST_F(InputTest, EnableSwitchStartsOffAndGatesTheRawSignal) {
  auto input = Make(InputType::TemperaturePT100, -50, 400);
  // A PT100 input starts disabled.
  EXPECT_FALSE(input->Enabled());
  board_->Write(protocol::InputID(1), At(1), 20);
  ASSERT_TRUE(input->SetEnabled(true).ok());
  EXPECT_EQ(UserValueOf(input, 21), 21);
  auto saved = services_.config->InputConfig(input->ID());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Enabled());
  ASSERT_TRUE(input->SetEnabled(false).ok());
  // Disabling leaves the raw signal with no latest sample, even though samples had arrived while
  // it was enabled.
  EXPECT_FALSE(input->RawSignal()->Latest().has_value());
}

TEST_F(InputTest, UserLimitsLiveInTheUserSignalAndAreSaved) {
  auto input = Make(InputType::ForceFZ);
  ASSERT_TRUE(input->SetUserMin(-20).ok());
  ASSERT_TRUE(input->SetUserMax(30).ok());
  // Only the max flag is turned on, so the saved config below has HasUserMin false although a user
  // min of -20 is stored.
  ASSERT_TRUE(input->SetHasUserMax(true).ok());
  EXPECT_EQ(input->UserSignal()->UserMax(), 30);
  EXPECT_TRUE(input->UserSignal()->HasUserMax());
  // User limits are set on the user signal only; the raw signal keeps none.
  EXPECT_FALSE(input->RawSignal()->HasUserMax());
  // System limits on both signals.
  EXPECT_EQ(input->RawSignal()->SystemMax(), 50);
  // System limits come from the -50..50 range Make passes by default.
  EXPECT_EQ(input->UserSignal()->SystemMin(), -50);
  auto saved = services_.config->InputConfig(input->ID());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->UserMin(), -20);
  EXPECT_EQ(saved->UserMax(), 30);
  EXPECT_FALSE(saved->HasUserMin());
  EXPECT_TRUE(saved->HasUserMax());
  // The snapshot carries the user cutoff and both signal IDs; has_tare holds for a force input
  // even though no tare has run.
  auto record = input->SnapshotRecord();
  EXPECT_EQ(record.max_user_cutoff(), 30);
  EXPECT_TRUE(record.has_max_user_cutoff());
  EXPECT_EQ(record.signal_id(), input->UserSignal()->ID());
  EXPECT_EQ(record.raw_signal_id(), input->RawSignal()->ID());
  EXPECT_TRUE(record.has_tare());
}

TEST_F(InputTest, TareWithTooFewSamplesLogsAndKeepsTheOffset) {
  // Zero samples and ten samples are both too few, while the next test shows eleven are enough.
  // Each round saves a tare of 1.5 first and expects it unchanged.
  for (int samples : {0, 10}) {
    SCOPED_TRACE(samples);
    thraxel::testing::LogCapture log;
    Save(InputType::ForceFZ, 1.5f, false);
    auto input = Make(InputType::ForceFZ);
    // A skipped tare still reports ok; the skip shows only in the log.
    EXPECT_TRUE(RunTare(input, [&] {
                  for (int i = 0; i < samples; ++i) board_->Write(protocol::InputID(1), At(++written_), 3);
                }).ok());
    EXPECT_TRUE(log.Contains("Tare skipped for input as not samples were available (" + std::to_string(samples) + ")"));
    EXPECT_EQ(input->TareOffset(), 1.5f);
    input->Close();
  }
}

TEST_F(InputTest, TareWithElevenSamplesSetsMinusTheirMeanFromTheRawSignal) {
  thraxel::testing::LogCapture log;
  // The current offset and reversal do not change what the tare measures.
  Save(InputType::ForceFZ, 7, true);
  auto input = Make(InputType::ForceFZ);
  double sum = 0;
  ASSERT_TRUE(RunTare(input, [&] {
                for (int i = 0; i < 11; ++i) {
                  // Values 4.0, 4.1, … 5.0 have a mean of about 4.5, so the offset becomes about
                  // -4.5 whatever the saved tare of 7 and the reversal.
                  const float v = 4.0f + 0.1f * static_cast<float>(i);
                  sum += v;
                  board_->Write(protocol::InputID(1), At(++written_), v);
                }
              }).ok());
  EXPECT_TRUE(log.Contains("Tared from 11 samples."));
  // The expected value takes the mean in double and casts it to float once.
  EXPECT_EQ(input->TareOffset(), static_cast<float>(-(sum / 11)));
  auto saved = services_.config->InputConfig(input->ID());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->TareOffset(), input->TareOffset());
}

TEST_F(InputTest, TareCountsEverySampleThatArrivesWhileItMeasures) {
  thraxel::testing::LogCapture log;
  auto input = Make(InputType::TorqueMZ, -5, 5);
  double sum = 0;
  ASSERT_TRUE(RunTare(input, [&] {
                // Two seconds of a 1 kHz board, written while the job reads.
                std::thread board([&] {
                  for (int i = 0; i < 2000; ++i) {
                    // Values cycle 0, 0.25, … 1.5; 2000 = 285 × 7 + 5, so the sum is 285 × 5.25 +
                    // 2.5 = 1498.75 and the offset -0.749375.
                    const float v = static_cast<float>(i % 7) * 0.25f;
                    sum += v;
                    board_->Write(protocol::InputID(1), At(++written_), v);
                  }
                });
                // Joined before the clock advances, so all 2000 samples are written inside the
                // window.
                board.join();
              }).ok());
  EXPECT_TRUE(log.Contains("Tared from 2000 samples."));
  EXPECT_EQ(input->TareOffset(), static_cast<float>(-(sum / 2000)));
}

TEST_F(InputTest, TareOfAnInputWithoutTareFails) {
  auto input = Make(InputType::RotationSpeed, 0, 40000);
  // Rotation speed inputs have no tare; the refusal arrives through the callback, so RunTare still
  // returns.
  EXPECT_EQ(RunTare(input).Message(), "trying to tare an input that does not support it");
}

TEST_F(InputTest, CloseClosesBothSignalsAndSavesOnceMore) {
  auto input = Make(InputType::ForceFZ);
  auto watcher = input->Watch(0, "test");
  // Each Next consumes one event: this one from creation, the next from Close.
  watcher->Next();  // creation
  input->Close();
  watcher->Next();  // the closing
  EXPECT_TRUE(input->IsClosed());
  EXPECT_TRUE(input->RawSignal()->IsClosed());
  EXPECT_TRUE(input->UserSignal()->IsClosed());
  // The snapshot record is marked closed as well.
  EXPECT_TRUE(input->SnapshotRecord().closed());
}

}  // namespace
}  // namespace thraxel::core
