// The emulated board's bootloader and the whole firmware flashing procedure,
// driven through the Core's gen2 handler.

#include <gtest/gtest.h>

#include "rig.h"

namespace thraxel::emulator::testing {
namespace {

using namespace thraxel::gen2;

// One chunk as the Core sends it: filled with 0xFF to a multiple of 32 bytes.
Status SendChunk(Rig& rig, std::span<const uint8_t> bytes, bool last) {
  // Padding example: 976 bytes get 16 bytes of 0xFF to make 992, which is 31 times 32; a 1024-byte
  // chunk is sent unchanged.
  std::vector<uint8_t> chunk(bytes.begin(), bytes.end());
  while (chunk.size() % 32 != 0) chunk.push_back(0xFF);
  rig.Send(last ? msgFwUpgDataLast : msgFwUpgDataNormal, chunk);
  return rig.core->WaitUpgOk();
}

BoardConfig OutdatedBoard() {
  BoardConfig c = DefaultBoardConfig();
  // The main program reports 1.0.1 and a completed flash installs 1.0.0, so the version reported
  // after the restart shows whether the flash took effect.
  c.firmware = {1, 0, 1};
  c.flashedFirmware = {1, 0, 0};
  // Short erase and restart times keep the test fast; the erase time is the lower bound checked
  // after the upgrade command.
  c.eraseTime = 100ms;
  c.restartTime = 100ms;
  return c;
}

TEST(EmulatorBootloader, TheWholeFlashingProcedure) {
  Rig rig = Connect(OutdatedBoard());
  auto boot = rig.core->IsBootloader();
  ASSERT_TRUE(boot.ok());
  ASSERT_FALSE(*boot);
  rig.Send(msgGenCmdGetFirmwareVersion);
  // In these expectations the first byte is 2 in the main program and 1 in the bootloader,
  // followed by the version.
  EXPECT_EQ(rig.core->WaitAckFirmware().value_or({}), (std::array<uint8_t, 4>{2, 1, 0, 1}));

  // Stop streaming, jump to the bootloader, reopen the port.
  rig.Send(msgAppCmdDsStop);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  rig.Send(msgAppCmdSetFlagFwUpdate);
  // Gives the board time to restart into its bootloader before the port is reopened.
  std::this_thread::sleep_for(200ms);
  rig.Reconnect();
  boot = rig.core->IsBootloader();
  ASSERT_TRUE(boot.ok()) << boot.Message();
  ASSERT_TRUE(*boot);
  rig.Send(msgGenCmdGetFirmwareVersion);
  EXPECT_EQ(rig.core->WaitAckFirmware().value_or({}), (std::array<uint8_t, 4>{1, 1, 0, 0}));

  // Flashing mode takes the erase time.
  const auto start = std::chrono::steady_clock::now();
  rig.Send(msgFwUpgCmdFwUpgrade);
  ASSERT_TRUE(rig.core->WaitUpgOkCustomTimeout(15s).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // Nine normal chunks and a last one of 976 bytes (filled to 992), the tail of
  // the built-in image of 188368 bytes.
  std::vector<uint8_t> image(9 * 1024 + 976);
  // The value depends on both the position and the chunk index, so a chunk written at the wrong
  // place changes the flashed image.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 1024);
  const std::span<const uint8_t> all(image);
  std::size_t at = 0;
  // Whole 1024-byte chunks go out while more than 1024 bytes remain: with 10192 bytes the loop
  // stops at 9216, leaving 976 for the last chunk. Because the test is strictly greater, a
  // remainder of exactly 1024 would be sent as the last chunk.
  for (; image.size() - at > 1024; at += 1024) ASSERT_TRUE(SendChunk(rig, all.subspan(at, 1024), false).ok()) << at;
  EXPECT_EQ(at, 9U * 1024U);
  ASSERT_TRUE(SendChunk(rig, all.subspan(at), true).ok());

  // Restart into the new main program.
  rig.Send(msgGenCmdRst);
  std::this_thread::sleep_for(200ms);
  rig.Reconnect();
  boot = rig.core->IsBootloader();
  ASSERT_TRUE(boot.ok()) << boot.Message();
  EXPECT_FALSE(*boot);
  rig.Send(msgGenCmdGetFirmwareVersion);
  EXPECT_EQ(rig.core->WaitAckFirmware().value_or({}), (std::array<uint8_t, 4>{2, 1, 0, 0}));

  std::vector<uint8_t> expected = image;
  // The flashed image includes the 0xFF padding of the last chunk, so 10192 bytes become 10208.
  expected.resize(9 * 1024 + 992, 0xFF);
  EXPECT_EQ(rig.board->BoardState().FlashedImage(), expected);
}

TEST(EmulatorBootloader, ChunksFollowTheSizeRules) {
  BoardConfig config = OutdatedBoard();
  config.startIn = Program::kBootloader;
  Rig rig = Connect(config);
  const std::vector<uint8_t> bytes(1024, 0x5A);

  // Not in flashing mode yet.
  EXPECT_EQ(SendChunk(rig, bytes, false).Message(), "UPG error instead of UPGOK");
  rig.Send(msgFwUpgCmdFwUpgrade);
  ASSERT_TRUE(rig.core->WaitUpgOkCustomTimeout(15s).ok());

  struct Case {
    std::size_t size;  // sent as is
    bool last;
    bool accepted;
  };
  // In this table a normal chunk is accepted only at exactly 1024 bytes, and a last chunk of 32
  // bytes is accepted while 33 and 1056 are refused.
  const Case cases[] = {
      {1024, false, true}, {992, false, false}, {1056, false, false},
      {33, true, false},   {1056, true, false}, {32, true, true},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> body(c.size, 0x5A);
    rig.Send(c.last ? msgFwUpgDataLast : msgFwUpgDataNormal, body);
    EXPECT_EQ(rig.core->WaitUpgOk().ok(), c.accepted) << c.size << (c.last ? " last" : " normal");
  }
  // Only the two accepted chunks are written: 1024 plus 32 bytes.
  EXPECT_EQ(rig.board->BoardState().FlashedImage().size(), 1024U + 32U);
  EXPECT_EQ(rig.board->BoardState().FirmwareVersion(), (Version{1, 0, 0}));
}

TEST(EmulatorBootloader, InterruptedFlashLeavesTheBoardInItsBootloader) {
  Rig rig = Connect(OutdatedBoard());
  rig.Send(msgAppCmdSetFlagFwUpdate);
  std::this_thread::sleep_for(200ms);
  rig.Send(msgFwUpgCmdFwUpgrade);
  ASSERT_TRUE(rig.core->WaitUpgOkCustomTimeout(15s).ok());
  const std::vector<uint8_t> chunk(1024, 1);
  // Only one chunk is written before the reset, so the main program is left incomplete.
  ASSERT_TRUE(SendChunk(rig, chunk, false).ok());

  rig.Send(msgGenCmdRst);
  std::this_thread::sleep_for(200ms);
  auto boot = rig.core->IsBootloader();
  ASSERT_TRUE(boot.ok());
  EXPECT_TRUE(*boot) << "the main program was erased";
  // The bootloader does not know the main program's commands.
  auto params = rig.core->ListParameters();
  EXPECT_EQ(params.Message(),
            "received UpgError while getting parameters from the firmware. Maybe the requested parameters don't exist");
}

TEST(EmulatorBootloader, ResetWithoutFlashingGoesBackToTheMainProgram) {
  Rig rig = Connect(OutdatedBoard());
  rig.Send(msgAppCmdSetFlagFwUpdate);
  std::this_thread::sleep_for(200ms);
  // Setting the update flag alone restarts the board into its bootloader.
  ASSERT_TRUE(rig.core->IsBootloader().value_or(false));
  rig.Send(msgGenCmdRst);
  std::this_thread::sleep_for(200ms);
  auto boot = rig.core->IsBootloader();
  ASSERT_TRUE(boot.ok());
  EXPECT_FALSE(*boot);
  // The version is still 1.0.1 because nothing was flashed.
  EXPECT_EQ(rig.board->BoardState().FirmwareVersion(), (Version{1, 0, 1}));
}

}  // namespace
}  // namespace thraxel::emulator::testing
