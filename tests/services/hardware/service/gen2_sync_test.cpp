// The board side of clock synchronisation on a gen2 connection: the time-offset
// body, and each step's failure with its exact text, against the emulator.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "service_fixture.h"
#include "services/hardware/protocol/gen2/gen2_protocol.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "services/hardware/protocol/gen2/time_offset.h"

namespace thraxel::gen2 {
namespace {

using namespace std::chrono_literals;
using emulator::AnswerFault;
using emulator::FaultAction;
using emulator::SyncOutcome;

// Builds a TimePoint that many whole seconds after the clock's epoch. The tests read the argument
// as UTC seconds since 1970.
resources::TimePoint Utc(int64_t secondsSinceEpoch) {
  return resources::TimePoint(std::chrono::seconds(secondsSinceEpoch));
}

// 1704067200 s is 1704067200000000 µs, which is 0x00060DD710212000, and little-endian gives 00 20
// 21 10 D7 0D 06 00. In the second case, 999 ns are dropped, leaving 0x0A0B0C0D0E0FFF µs. In the
// third, -1 µs would be all ones, yet byte 7 must still be zero.
TEST(Gen2SyncTest, TimeOffsetBodyIsLittleEndianMicrosecondsWithAZeroTopByte) {
  // 2024-01-01 00:00:00 UTC.
  EXPECT_EQ(EncodeTimeOffset(Utc(1704067200)),
            (std::array<uint8_t, 8>{0x00, 0x20, 0x21, 0x10, 0xD7, 0x0D, 0x06, 0x00}));
  // Nanoseconds below a microsecond are cut off.
  EXPECT_EQ(EncodeTimeOffset(resources::TimePoint(std::chrono::nanoseconds(0x000A'0B0C'0D0E'0FFFLL * 1000 + 999))),
            (std::array<uint8_t, 8>{0xFF, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x00}));
  // A time before 1970 reads as a huge unsigned number; the top byte stays 0.
  EXPECT_EQ(EncodeTimeOffset(resources::TimePoint(std::chrono::nanoseconds(-1000)))[7], 0x00);
}

// Each test gets a fresh emulated board behind the link "board" and a gen2 protocol on it with
// FastGen2 settings. A failed ASSERT in SetUp returns early and can leave protocol_ null, which is
// why TearDown checks it before Close.
class Gen2SyncBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = hardware::testing::StartBoard(links_.Link("board"));
    ASSERT_NE(emu_, nullptr);
    path_ = links_.Link("board");
    protocol_ = NewGen2Protocol(path_, hardware::testing::FastGen2());
    ASSERT_TRUE(protocol_->Initialize().ok());
  }
  void TearDown() override {
    if (protocol_) protocol_->Close();
  }

  // Waits at most kHangLimit for the asynchronous result and turns a missing one into "no result",
  // so a lost answer fails the test instead of hanging it.
  Status SetTime(bool master, resources::TimePoint t) {
    auto result = protocol_->SyncSetTime(master, t);
    auto value = result.ReceiveFor(thraxel::testing::kHangLimit);
    if (!value) return Error("no result");
    return *value;
  }

  hardware::testing::LinkFolder links_;
  std::unique_ptr<emulator::Emulator> emu_;
  std::string path_;
  std::shared_ptr<protocol::Protocol> protocol_;
};

TEST_F(Gen2SyncBoardTest, SettingTheTimeSynchronisesTheBoardClock) {
  EXPECT_TRUE(protocol_->SyncSupported());
  EXPECT_TRUE(protocol_->SyncNeeded());
  ASSERT_TRUE(protocol_->SyncClear().ok());
  const auto t = Utc(1704067200);
  ASSERT_TRUE(SetTime(true, t).ok());
  EXPECT_FALSE(protocol_->SyncNeeded());
  const auto sync = emu_->BoardState().Sync();
  EXPECT_TRUE(sync.synced);
  EXPECT_EQ(sync.role, emulator::Board::SyncInfo::Role::kMaster);
  // The board stores the offset in microseconds: 1704067200 s × 1 000 000.
  EXPECT_EQ(sync.syncedAtUs, 1704067200LL * 1'000'000);

  // Clearing forgets it; a slave synchronises the same way.
  ASSERT_TRUE(protocol_->SyncClear().ok());
  EXPECT_TRUE(protocol_->SyncNeeded());
  ASSERT_TRUE(SetTime(false, t).ok());
  EXPECT_EQ(emu_->BoardState().Sync().role, emulator::Board::SyncInfo::Role::kSlave);
  EXPECT_FALSE(protocol_->SyncNeeded());

  // Not streaming until told that every board is done.
  EXPECT_FALSE(emu_->BoardState().Streaming());
  // The emulator starts streaming only after SyncAllDone, and DataStreaming is polled for up to 3
  // s because it turns on asynchronously.
  protocol_->SyncAllDone();
  EXPECT_TRUE(hardware::testing::Eventually([&] { return protocol_->DataStreaming(); }, 3s));
  EXPECT_TRUE(emu_->BoardState().Streaming());
}

TEST_F(Gen2SyncBoardTest, EachFailingStepHasItsOwnText) {
  // The prefix ends in ": " and every expected text begins with a space, so the messages hold two
  // spaces there and end in a newline.
  const std::string master = path_ + " as MASTER: ";
  const std::string slave = path_ + " as SLAVE: ";
  struct Case {
    const char* name;
    uint16_t unanswered;  // the command whose appOk is dropped; 0: none
    SyncOutcome outcome;
    bool asMaster;
    std::string error;
  };
  const Case cases[] = {
      {"set master", msgAppCmdSyncSetMasterDev, SyncOutcome::kSucceed, true,
       master + " no ACK from CMD_SYNC_SET_MASTER command\n"},
      {"set slave", msgAppCmdSyncSetSlaveDev, SyncOutcome::kSucceed, false,
       slave + " no ACK from CMD_SYNC_SET_SLAVE command\n"},
      {"offset", msgAppCmdSyncSetTstpOffset, SyncOutcome::kSucceed, true,
       master + " no ACK from CMD_SYNC_TSTP_OFFSET command\n"},
      {"start", msgAppCmdSyncStart, SyncOutcome::kSucceed, false, slave + " no ACK from CMD_SYNC_START command\n"},
      {"fail", 0, SyncOutcome::kFail, true, master + " received SYNC_FAIL\n"},
      {"silent", 0, SyncOutcome::kSilent, false, slave + " Timeout while waiting for SYNC_SUCCESS or SYNC_FAIL\n"},
  };
  for (const Case& c : cases) {
    // Faults and the outcome are reset on every pass, so only this case's dropped appOk or outcome
    // applies. A command with a dropped appOk gets no ACK for as long as the fault stays.
    emu_->Faults().Clear();
    emu_->SetSyncOutcome(c.outcome);
    if (c.unanswered != 0) {
      emu_->Faults().Add(
          {.command = c.unanswered, .message = msgAppOk, .action = FaultAction::kDrop, .count = AnswerFault::kForever});
    }
    // Clearing first leaves the board unsynchronised before each attempt, and a failed attempt
    // must leave SyncNeeded true.
    ASSERT_TRUE(protocol_->SyncClear().ok()) << c.name;
    const Status st = SetTime(c.asMaster, Utc(1704067200));
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.Message(), c.error) << c.name;
    EXPECT_TRUE(protocol_->SyncNeeded()) << c.name;
    // A late answer of this case must not count for the next one.
    std::this_thread::sleep_for(150ms);
  }

  emu_->Faults().Clear();
  // Dropping the ACK to CMD_SYNC_RESET makes SyncClear itself fail. Its message carries only the
  // path, with no role.
  emu_->Faults().Add({.command = msgAppCmdSyncReset,
                      .message = msgAppOk,
                      .action = FaultAction::kDrop,
                      .count = AnswerFault::kForever});
  const Status cleared = protocol_->SyncClear();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.Message(), path_ + ": no ACK from CMD_SYNC_RESET command\n");
}

TEST_F(Gen2SyncBoardTest, ClosedConnectionAnswersAtOnce) {
  // After Close, every sync call answers without talking to the board. SetTime keeps the role
  // prefix with the text "not connected".
  protocol_->Close();
  EXPECT_FALSE(protocol_->SyncNeeded());
  EXPECT_FALSE(protocol_->SyncClear().ok());
  const Status st = SetTime(true, Utc(1704067200));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), path_ + " as MASTER:  not connected\n");
}

}  // namespace
}  // namespace thraxel::gen2
