// Sensor data, outputs driving the measured values, timed targets on the
// board's clock and the heartbeat, seen from the Core's gen2 handler.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#include "rig.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace thraxel::emulator::testing {
namespace {

using namespace thraxel::gen2;
using Groups = std::vector<decoder::SensorDataGroup>;
using thraxel::testing::kHangLimit;

std::vector<uint8_t> SequenceBody(uint8_t output, const std::vector<std::pair<uint64_t, float>>& entries) {
  std::vector<uint8_t> v = {static_cast<uint8_t>(entries.size()), static_cast<uint8_t>(entries.size() >> 8), output};
  for (const auto& [time, value] : entries) {
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(time >> (8 * i)));
    const auto bits = std::bit_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    for (int i = 0; i < 4; ++i) v.push_back(0);  // no rate limit
  }
  return v;
}

// Collects sensor data until `until` says stop or `timeout` passes.
Groups Collect(Rig& rig, std::chrono::milliseconds timeout, const std::function<bool(const Groups&)>& until) {
  Groups all;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && !until(all)) {
    auto groups = rig.Take(rig.Boxes().receivedSensorData, 100ms);
    if (groups) all.insert(all.end(), groups->begin(), groups->end());
  }
  return all;
}

float ValueOf(const decoder::SensorDataGroup& g, uint8_t input) {
  for (const auto& v : g.Values) {
    if (v.SensorID == input) return v.Value;
  }
  ADD_FAILURE() << "input " << int{input} << " missing";
  return NAN;
}

// A board with an ESC (read back on input 2, thrust on input 1) whose output
// jumps to its targets.
BoardConfig FastEscBoard(double rateHz) {
  BoardConfig c;
  InputConfig thrust;
  thrust.id = 1;
  thrust.sensorType = 11;
  thrust.model = InputModel{0, 10, 1, 0, 1};  // 10 N at full throttle, no noise
  InputConfig readBack;
  readBack.id = 2;
  readBack.sensorType = 16;
  c.inputs = {thrust, readBack};
  OutputConfig esc;
  esc.id = 1;
  esc.type = 1;
  esc.input = 2;
  esc.protocols = {{1, 1000, 2000, 1, 1000, 0}};
  c.outputs = {esc};
  c.sampleRateHz = rateHz;
  return c;
}

TEST(EmulatorStreaming, StartsStopsAndSpacesTimestampsEvenly) {
  BoardConfig config = FastEscBoard(500);
  Rig rig = Connect(config);
  const StreamPlan& plan = rig.board->BoardState().Plan();
  ASSERT_EQ(plan.periodUs, 2000);

  rig.Send(msgAppCmdDsStart);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  EXPECT_TRUE(rig.Take(rig.Boxes().receivedSafetySwitchEvent).has_value()) << "the switch's state comes with the start";
  const Groups groups = Collect(rig, 2s, [](const Groups& g) { return g.size() >= 150; });
  ASSERT_GE(groups.size(), 150U);
  const int64_t boardNow = rig.board->BoardState().ClockUs();
  for (std::size_t i = 1; i < groups.size(); ++i) {
    ASSERT_EQ(groups[i].Timestamp - groups[i - 1].Timestamp, 2000U) << i;
  }
  // Board time is the wall clock (nothing synchronised yet) and the data is fresh.
  EXPECT_NEAR(static_cast<double>(groups.back().Timestamp), static_cast<double>(boardNow), 1e6);
  EXPECT_NEAR(static_cast<double>(boardNow), static_cast<double>(BoardClock::WallNowUs()), 10e3);
  for (const auto& g : groups) {
    ASSERT_EQ(g.Values.size(), 2U);
    EXPECT_EQ(ValueOf(g, 1), 0.0F) << "inactive ESC: no thrust";
    EXPECT_EQ(ValueOf(g, 2), 1000.0F) << "read back of the default";
  }

  rig.Send(msgAppCmdDsStop);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  // At most the message under way when the stop came follows its answer.
  std::size_t tail = 0;
  for (auto g = rig.Take(rig.Boxes().receivedSensorData, 300ms); g;
       g = rig.Take(rig.Boxes().receivedSensorData, 300ms)) {
    tail += g->size();
  }
  EXPECT_LE(tail, plan.groupsPerMessage);
  EXPECT_FALSE(rig.board->BoardState().Streaming());
}

TEST(EmulatorStreaming, ValuesFollowTheOutputs) {
  Rig rig = Connect(FastEscBoard(200));
  rig.Send(msgAppCmdDsStart);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  rig.Send(msgAppCmdSetOutputTarget, TargetBody(true, 1, 1500, 0));
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  const Groups groups = Collect(rig, 2s, [](const Groups& g) { return !g.empty() && ValueOf(g.back(), 2) == 1500.0F; });
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(ValueOf(groups.back(), 2), 1500.0F);
  EXPECT_FLOAT_EQ(ValueOf(groups.back(), 1), 5.0F) << "half throttle, half the thrust";
}

TEST(EmulatorStreaming, ASensorOverrideReplacesTheModelAndTheProbeSeesTraffic) {
  Rig rig = Connect(FastEscBoard(200));
  std::mutex mu;
  std::vector<uint16_t> received;
  bool overrideSent = false;
  Emulator::Probe probe;
  probe.frameReceived = [&](uint16_t code, std::span<const uint8_t>) {
    std::lock_guard lock(mu);
    received.push_back(code);
  };
  probe.sensorDataSent = [&](std::span<const SensorGroup> groups) {
    std::lock_guard lock(mu);
    for (const auto& g : groups) {
      for (const auto& v : g.values) overrideSent = overrideSent || (v.sensorId == 1 && v.value == 42.5F);
    }
  };
  rig.board->SetProbe(probe);
  rig.Send(msgAppCmdDsStart);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());

  rig.board->BoardState().SetSensorOverride(1, 42.5F);
  ASSERT_FALSE(Collect(rig, 2s, [](const Groups& g) { return !g.empty() && ValueOf(g.back(), 1) == 42.5F; }).empty());
  rig.board->BoardState().SetSensorOverride(1, std::nullopt);
  const Groups after = Collect(rig, 2s, [](const Groups& g) { return !g.empty() && ValueOf(g.back(), 1) != 42.5F; });
  ASSERT_FALSE(after.empty());
  EXPECT_NE(ValueOf(after.back(), 1), 42.5F) << "the model is back";

  std::lock_guard lock(mu);
  EXPECT_TRUE(overrideSent);
  EXPECT_NE(std::find(received.begin(), received.end(), msgAppCmdDsStart), received.end());
}

TEST(EmulatorStreaming, TimedTargetsTakeEffectAtTheirBoardTime) {
  Rig rig = Connect(FastEscBoard(1000));
  rig.Send(msgAppCmdDsStart);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  rig.Send(msgAppCmdSetOutputTarget, TargetBody(true, 1, 1100, 0));
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  ASSERT_FALSE(Collect(rig, 1s, [](const Groups& g) { return !g.empty() && ValueOf(g.back(), 2) == 1100.0F; }).empty());

  // Times ahead of the board's clock (the received data may lag behind it).
  const auto t0 = static_cast<uint64_t>(rig.board->BoardState().ClockUs());
  const uint64_t a = t0 + 150'000 + 500;  // between two groups
  const uint64_t b = t0 + 250'000;        // on a group
  rig.Send(msgAppCmdSetOutputSeq, SequenceBody(1, {{a, 1200}, {b, 1700}}));
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  const Groups seen = Collect(rig, 3s, [&](const Groups& g) { return !g.empty() && g.back().Timestamp >= b + 50'000; });
  int checked = 0;
  for (const auto& g : seen) {
    if (g.Timestamp <= t0) continue;
    const float want = g.Timestamp < a ? 1100.0F : g.Timestamp < b ? 1200.0F : 1700.0F;
    ASSERT_EQ(ValueOf(g, 2), want) << "at " << g.Timestamp - t0 << " us";
    ++checked;
  }
  EXPECT_GT(checked, 250);

  // Timed targets still to come are dropped by the clearing command.
  const auto c = static_cast<uint64_t>(rig.board->BoardState().ClockUs()) + 300'000;
  rig.Send(msgAppCmdSetOutputSeq, SequenceBody(1, {{c, 1900}}));
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  rig.Send(mspAppCmdClearOutputSeq);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  EXPECT_EQ(rig.board->BoardState().Output(1)->pendingTimed, 0U);
  const Groups later =
      Collect(rig, 3s, [&](const Groups& g) { return !g.empty() && g.back().Timestamp >= c + 50'000; });
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(ValueOf(later.back(), 2), 1700.0F) << "the cleared timed target never came";

  // Wrong lengths and unknown outputs are refused.
  thraxel::testing::LogCapture log;
  std::vector<uint8_t> bad = SequenceBody(1, {{c, 1}});
  bad.pop_back();
  rig.Send(msgAppCmdSetOutputSeq, bad);
  rig.Send(msgAppCmdSetOutputSeq, SequenceBody(7, {{c, 1}}));
  EXPECT_TRUE(log.WaitFor("received msgAppError with 1 length data", kHangLimit, 2));
}

TEST(EmulatorStreaming, FullLineRateWithoutLossOrDrift) {
  // One input as fast as the line allows: about 1600 groups a second. (The
  // soak program in bench/ runs this for minutes and measures the lag.)
  BoardConfig config = FastEscBoard(0);
  config.inputs.resize(1);
  config.outputs.clear();
  config.sensorBacklog = 60s;  // a slow test machine delays, never loses
  Rig rig = Connect(config);
  const StreamPlan plan = rig.board->BoardState().Plan();
  ASSERT_GE(plan.bytesPerSecond, 0.9 * kLineBytesPerSecond * kSensorShareOfLine);

  rig.Send(msgAppCmdDsStart);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  const int64_t startUs = rig.board->BoardState().ClockUs();
  const auto start = std::chrono::steady_clock::now();
  Groups groups = Collect(rig, 3s, [&](const Groups&) { return std::chrono::steady_clock::now() - start > 1500ms; });
  rig.Send(msgAppCmdDsStop);
  // The answer may queue behind sensor data; what arrives until the line is quiet counts.
  auto more = Collect(rig, 10s, [&](const Groups&) {
    return rig.Boxes().receivedSensorData.Size() == 0 && !rig.board->BoardState().Streaming();
  });
  groups.insert(groups.end(), more.begin(), more.end());
  for (auto g = rig.Take(rig.Boxes().receivedSensorData, 300ms); g;
       g = rig.Take(rig.Boxes().receivedSensorData, 300ms)) {
    groups.insert(groups.end(), g->begin(), g->end());
  }
  EXPECT_FALSE(rig.board->BoardState().Streaming());

  ASSERT_GT(groups.size(), 100U);
  // The stream starts around the acknowledgement; a loaded machine may read the
  // board clock a few milliseconds late. Drift shows in the spacing below.
  EXPECT_NEAR(static_cast<double>(groups.front().Timestamp), static_cast<double>(startUs), 100000.0);
  for (std::size_t i = 1; i < groups.size(); ++i) {
    ASSERT_EQ(groups[i].Timestamp - groups[i - 1].Timestamp, static_cast<uint64_t>(plan.periodUs)) << "group " << i;
  }
  // Everything sent arrived, and nothing was dropped on the way.
  const EmulatorStats stats = rig.board->Stats();
  EXPECT_EQ(groups.size(), stats.sensorGroups);
  EXPECT_EQ(stats.groupsOverflowed, 0U);
  EXPECT_EQ(stats.bytesDiscarded, 0U);
}

TEST(EmulatorStreaming, MissingHeartbeatsStopTheStreamAndReleaseTheOutputs) {
  BoardConfig config = FastEscBoard(200);
  config.heartbeatTimeout = 300ms;
  Rig rig = Connect(config);
  rig.Send(msgAppCmdDsStart);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  rig.Send(msgAppCmdSetOutputTarget, TargetBody(true, 1, 1500, 0));
  ASSERT_TRUE(rig.core->WaitAppOk().ok());

  // Heartbeats keep it going.
  for (int i = 0; i < 4; ++i) {
    rig.Send(msgAppCmdHeartbeat);
    ASSERT_TRUE(rig.Take(rig.Boxes().ackHeartbeat).has_value());
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(rig.board->BoardState().Streaming());
  EXPECT_TRUE(rig.board->BoardState().Output(1)->active);

  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (rig.board->BoardState().Streaming() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(rig.board->BoardState().Streaming());
  EXPECT_FALSE(rig.board->BoardState().Output(1)->active);
}

}  // namespace
}  // namespace thraxel::emulator::testing
