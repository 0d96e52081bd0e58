// Clock synchronisation as master or slave: set-time, start, then success or
// failure, seen from the Core's gen2 handler.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "rig.h"

namespace thraxel::emulator::testing {
namespace {

using namespace thraxel::gen2;

std::vector<uint8_t> TimeBody(int64_t us) {
  std::vector<uint8_t> v(8);
  for (int i = 0; i < 7; ++i) v[i] = static_cast<uint8_t>(static_cast<uint64_t>(us) >> (8 * i));
  return v;
}

// The Core's set-time steps: role, time, start; true when each was acknowledged.
bool SetTime(Rig& rig, bool master, int64_t timeUs) {
  rig.Send(master ? msgAppCmdSyncSetMasterDev : msgAppCmdSyncSetSlaveDev);
  if (!rig.core->WaitAppOk().ok()) return false;
  rig.Send(msgAppCmdSyncSetTstpOffset, TimeBody(timeUs));
  if (!rig.core->WaitAppOk().ok()) return false;
  std::this_thread::sleep_for(10ms);
  rig.Send(msgAppCmdSyncStart);
  return rig.core->WaitAppOk().ok();
}

enum class SyncResult { kSuccess, kFail, kNothing };

SyncResult Outcome(Rig& rig) {
  auto r = rig.core->Boxes().set.Await(std::chrono::steady_clock::now() + 100ms,
                                       [&](const MailboxSet::Held& held) -> std::optional<SyncResult> {
                                         if (rig.Boxes().syncSuccess.Take(held)) return SyncResult::kSuccess;
                                         if (rig.Boxes().syncFailed.Take(held)) return SyncResult::kFail;
                                         return std::nullopt;
                                       });
  return r.value_or(SyncResult::kNothing);
}

TEST(EmulatorSync, SetsTheClockFromTheGivenTime) {
  Rig rig = Connect();
  rig.Send(msgAppCmdSyncReset);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  // A day in the past, so that the change cannot be mistaken for the wall clock.
  const int64_t day = 86'400'000'000;
  const int64_t t = BoardClock::WallNowUs() - day;
  ASSERT_TRUE(SetTime(rig, true, t));
  EXPECT_EQ(Outcome(rig), SyncResult::kSuccess);
  const auto sync = rig.board->BoardState().Sync();
  EXPECT_TRUE(sync.synced);
  EXPECT_EQ(sync.syncedAtUs, t);
  EXPECT_NEAR(static_cast<double>(rig.board->BoardState().ClockUs()),
              static_cast<double>(BoardClock::WallNowUs() - day), 50e3);
}

TEST(EmulatorSync, OutcomeFollowsTheScriptAndTheRole) {
  struct Case {
    SyncOutcome outcome;
    bool master;
    SyncResult want;
  };
  const Case cases[] = {
      {SyncOutcome::kSucceed, false, SyncResult::kSuccess},      {SyncOutcome::kFail, true, SyncResult::kFail},
      {SyncOutcome::kSilent, true, SyncResult::kNothing},        {SyncOutcome::kFailAsMaster, true, SyncResult::kFail},
      {SyncOutcome::kFailAsMaster, false, SyncResult::kSuccess}, {SyncOutcome::kFailAsSlave, false, SyncResult::kFail},
      {SyncOutcome::kFailAsSlave, true, SyncResult::kSuccess},
  };
  Rig rig = Connect();
  for (const auto& c : cases) {
    rig.board->SetSyncOutcome(c.outcome);
    ASSERT_TRUE(SetTime(rig, c.master, BoardClock::WallNowUs()));
    EXPECT_EQ(Outcome(rig), c.want) << static_cast<int>(c.outcome) << (c.master ? " master" : " slave");
  }
}

TEST(EmulatorSync, StartWithoutRoleOrTimeFails) {
  Rig rig = Connect();
  rig.Send(msgAppCmdSyncReset);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  rig.Send(msgAppCmdSyncStart);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  EXPECT_EQ(Outcome(rig), SyncResult::kFail);
}

TEST(EmulatorSync, TwoBoardsShareOneTimeBase) {
  // Boards whose clocks disagree by seconds before synchronisation.
  BoardConfig a = DefaultBoardConfig();
  a.clockOffsetUs = -3'000'000;
  BoardConfig b = DefaultBoardConfig();
  b.serialNumber = 0x00E40002;
  b.clockOffsetUs = 5'000'000;
  b.clockDriftPpm = 200;
  Rig master = Connect(a);
  Rig slave = Connect(b);
  EXPECT_GT(std::abs(master.board->BoardState().ClockUs() - slave.board->BoardState().ClockUs()), 7'000'000);

  // As the Core does it: one time for all, the boards' steps run side by side.
  const int64_t t = BoardClock::WallNowUs();
  std::thread other([&] { EXPECT_TRUE(SetTime(slave, false, t)); });
  EXPECT_TRUE(SetTime(master, true, t));
  other.join();
  EXPECT_EQ(Outcome(master), SyncResult::kSuccess);
  EXPECT_EQ(Outcome(slave), SyncResult::kSuccess);
  // Each board's clock reads the time as of the moment its command arrived.
  EXPECT_LT(std::abs(master.board->BoardState().ClockUs() - slave.board->BoardState().ClockUs()), 100'000);
  EXPECT_LT(std::abs(master.board->BoardState().ClockUs() - BoardClock::WallNowUs()), 500'000);
}

TEST(EmulatorSync, StreamContinuesOnTheNewClock) {
  BoardConfig config = DefaultBoardConfig();
  config.sampleRateHz = 100;
  Rig rig = Connect(config);
  rig.Send(msgAppCmdDsStart);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  auto before = rig.Take(rig.Boxes().receivedSensorData);
  ASSERT_TRUE(before.has_value());

  const int64_t hour = 3'600'000'000;
  ASSERT_TRUE(SetTime(rig, true, BoardClock::WallNowUs() + hour));
  ASSERT_EQ(Outcome(rig), SyncResult::kSuccess);
  // Drain what was under way, then the next groups are on the new clock, evenly spaced.
  std::vector<decoder::SensorDataGroup> after;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (after.size() < 10 && std::chrono::steady_clock::now() < deadline) {
    auto groups = rig.Take(rig.Boxes().receivedSensorData);
    if (!groups) continue;
    for (const auto& g : *groups) {
      if (static_cast<int64_t>(g.Timestamp) > BoardClock::WallNowUs() + hour / 2) after.push_back(g);
    }
  }
  ASSERT_GE(after.size(), 10U);
  for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i].Timestamp - after[i - 1].Timestamp, 10000U);
}

}  // namespace
}  // namespace thraxel::emulator::testing
