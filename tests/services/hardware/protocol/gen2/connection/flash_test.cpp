// Firmware flashing against the emulated board and its bootloader: the whole
// road from an old main program to the new one, the chunks and their fill,
// and the faults (refused images, an old bootloader, a board that stops
// answering, a port that vanishes during the jump, a driven output).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "emulated_board.h"
#include "services/hardware/protocol/gen2/firmware/firmware_resource.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "support/log_capture.h"

namespace thraxel::gen2 {
namespace {

using namespace std::chrono_literals;
using testing::ConnectAndStream;
using testing::EmulatedBoard;
using testing::Eventually;
using testing::QuietBoard;

// The flash's pauses shortened, with room for a loaded machine over the
// 200 ms for which the emulator is deaf after a restart. The answers get more
// than the protocol's 100 ms: a flash is 184 answers in a row, and these tests
// are about what is sent, not about the time limit.
Gen2Options FlashOptions() {
  Gen2Options o = testing::FastOptions();
  o.bootloaderJumpWait = 1000ms;
  o.flashResetWait = 1000ms;
  o.handler.ackTimeout = 1000ms;
  return o;
}

// Flashes and reports the error text, if any.
::testing::AssertionResult Flashed(protocol::Protocol& p, std::optional<std::vector<uint8_t>> image) {
  const Status st = p.FlashFirmware(std::move(image));
  if (st.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.Message();
}

std::vector<uint8_t> BuiltIn() {
  auto file = firmware::Open("firmware/main_program_firmware_1.0.0.bin");
  EXPECT_TRUE(file.ok()) << file.Message();
  if (!file) return {};
  return {file->data.begin(), file->data.end()};
}

std::vector<uint8_t> Pattern(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

std::size_t Count(const std::vector<uint16_t>& codes, uint16_t code) {
  return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
}

TEST(Gen2FlashTest, TheBuiltInImageIsAMarkedStandInOfTheRealSize) {
  auto file = firmware::Open(firmware::MainProgramFileName("1.0.0"));
  ASSERT_TRUE(file.ok()) << file.Message();
  EXPECT_EQ(file->name, "firmware/main_program_firmware_1.0.0.bin");
  EXPECT_EQ(file->data.size(), 188368U);
  EXPECT_TRUE(file->standIn);
  const std::string start(file->data.begin(), file->data.begin() + 64);
  EXPECT_EQ(start.rfind("THRAXEL STAND-IN FIRMWARE - TEST IMAGE ONLY", 0), 0U) << start;
  EXPECT_EQ(firmware::List(), std::vector<std::string>{"firmware/main_program_firmware_1.0.0.bin"});
  EXPECT_EQ(firmware::Open(firmware::MainProgramFileName("1.0.1")).Message(),
            "open firmware/main_program_firmware_1.0.1.bin: file does not exist");
}

// A board with firmware 1.0.1 is refused, flashed with the built-in image
// (183 chunks of 1024 bytes and a last one of 976, filled to 992), comes back
// with 1.0.0 and streams.
TEST(Gen2FlashTest, AnOldMainProgramIsReplacedEndToEnd) {
  ::thraxel::testing::LogCapture log;
  auto config = QuietBoard();
  config.firmware = {1, 0, 1};
  config.flashedFirmware = {1, 0, 0};
  auto b = EmulatedBoard::Start(config, FlashOptions());
  ASSERT_TRUE(b.protocol);
  EXPECT_EQ(b.protocol->Initialize().Message(), "firmware update required");

  ASSERT_TRUE(Flashed(*b.protocol, std::nullopt));
  EXPECT_EQ(b.protocol->Handshake(), nullptr);  // closed: the caller connects again
  EXPECT_EQ(b.emu->BoardState().CurrentProgram(), emulator::Program::kMain);
  EXPECT_EQ(b.emu->BoardState().FirmwareVersion(), (emulator::Version{1, 0, 0}));
  const std::vector<uint8_t> image = BuiltIn();
  std::vector<uint8_t> expected = image;
  expected.resize(188384, 0xFF);
  EXPECT_TRUE(b.emu->BoardState().FlashedImage() == expected);
  const auto codes = b.emu->ReceivedCommands();
  EXPECT_EQ(Count(codes, msgFwUpgDataNormal), 183U);
  EXPECT_EQ(Count(codes, msgFwUpgDataLast), 1U);
  EXPECT_EQ(log.Count("Sending firmware chunk..."), 183U);
  for (const char* line :
       {"Getting handler", "Board is running main program.", "Jump to bootloader", "Board is in bootloader mode",
        "Setting bootloader to firmware flashing mode", "Sending last firmware chunk...", "Resetting the board",
        "Board is back to main program mode", "Done flashing firmware",
        "is the build's stand-in test image, not a board program"}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }

  ConnectAndStream(b);
  EXPECT_EQ(b.protocol->Handshake()->FirmwareVersion(), "1.0.0");
}

// A board already in its bootloader skips the jump. Each chunk is 1024 bytes
// but the last, which is filled with 0xFF to a multiple of 32.
TEST(Gen2FlashTest, ImagesGoInChunksAndTheLastIsFilledToAMultipleOf32) {
  struct Case {
    std::size_t size;
    std::size_t normal;   // chunks of 1024 bytes
    std::size_t flashed;  // bytes the bootloader received
  };
  for (const Case c :
       {Case{1, 0, 32}, Case{32, 0, 32}, Case{1024, 0, 1024}, Case{1025, 1, 1056}, Case{3000, 2, 3008}}) {
    SCOPED_TRACE(c.size);
    ::thraxel::testing::LogCapture log;
    auto config = QuietBoard();
    config.startIn = emulator::Program::kBootloader;
    auto b = EmulatedBoard::Start(config, FlashOptions());
    ASSERT_TRUE(b.protocol);
    const auto image = Pattern(c.size);
    ASSERT_TRUE(Flashed(*b.protocol, image));
    auto expected = image;
    expected.resize(c.flashed, 0xFF);
    EXPECT_TRUE(b.emu->BoardState().FlashedImage() == expected);
    const auto codes = b.emu->ReceivedCommands();
    EXPECT_EQ(Count(codes, msgFwUpgDataNormal), c.normal);
    EXPECT_EQ(Count(codes, msgAppCmdSetFlagFwUpdate), 0U);
    EXPECT_FALSE(log.Contains("Jump to bootloader"));
    EXPECT_EQ(b.emu->BoardState().CurrentProgram(), emulator::Program::kMain);
  }
}

// Refused before anything reaches the board: the connection goes on as it was.
TEST(Gen2FlashTest, ImagesRefusedBeforeTheBoardIsAddressed) {
  auto b = EmulatedBoard::Start(QuietBoard(), FlashOptions());
  ASSERT_TRUE(b.protocol);
  auto closed = NewGen2Protocol(b.path, FlashOptions());
  EXPECT_EQ(closed->FlashFirmware(std::nullopt).Message(),
            "could not retrieve default firmware due to insufficient handshake information available");

  ConnectAndStream(b);
  const std::size_t before = b.emu->ReceivedCommands().size();
  EXPECT_EQ(b.protocol->FlashFirmware(std::vector<uint8_t>(1500001, 0x11)).Message(), "the firmware file is too large");
  EXPECT_EQ(b.protocol->FlashFirmware(std::vector<uint8_t>{}).Message(), "Empty firmware packet");
  EXPECT_TRUE(b.protocol->DataStreaming());
  EXPECT_NE(b.protocol->Handshake(), nullptr);
  const auto codes = b.emu->ReceivedCommands();
  for (std::size_t i = before; i < codes.size(); ++i) {
    EXPECT_TRUE(codes[i] == msgAppCmdHeartbeat) << "sent 0x" << std::hex << codes[i];
  }
  EXPECT_TRUE(b.emu->BoardState().Streaming());
}

TEST(Gen2FlashTest, ABootloaderTooOldIsRefusedWithBothVersions) {
  ::thraxel::testing::LogCapture log;
  auto config = QuietBoard();
  config.bootloader = {1, 0, 1};
  auto b = EmulatedBoard::Start(config, FlashOptions());
  ASSERT_TRUE(b.protocol->Initialize().ok());
  const std::string message =
      "cannot flash firmware, as bootloader firmware version is wrong (have: [1 0 1], need: [1 0 0])";
  EXPECT_EQ(b.protocol->FlashFirmware(std::nullopt).Message(), message);
  EXPECT_TRUE(log.Contains(message));
  EXPECT_EQ(b.protocol->Handshake(), nullptr);
  EXPECT_EQ(Count(b.emu->ReceivedCommands(), msgFwUpgCmdFwUpgrade), 0U);  // nothing erased
}

// A bootloader that stops answering in the middle leaves the board without a
// main program: the next connection finds it stuck in its bootloader, and
// flashing again (now without the jump) recovers it.
TEST(Gen2FlashTest, ABoardThatStopsAnsweringMidwayIsRecoveredByFlashingAgain) {
  ::thraxel::testing::LogCapture log;
  auto config = QuietBoard();
  config.firmware = {1, 0, 1};
  auto b = EmulatedBoard::Start(config, FlashOptions());
  ASSERT_TRUE(b.protocol);
  EXPECT_EQ(b.protocol->Initialize().Message(), "firmware update required");
  ASSERT_TRUE(b.emu->Run("drop msgFwUpgDataNormal skip=50 count=all").ok());
  EXPECT_EQ(b.protocol->FlashFirmware(std::nullopt).Message(),
            "timeout while waiting for upgOk. Is the firmware start address correctly set?");
  EXPECT_EQ(b.protocol->Handshake(), nullptr);
  EXPECT_EQ(b.emu->BoardState().CurrentProgram(), emulator::Program::kBootloader);

  ASSERT_TRUE(b.emu->Run("clear").ok());
  EXPECT_EQ(b.protocol->Initialize().Message(), "device stuck in bootloader, cannot run handshake");
  ASSERT_TRUE(Flashed(*b.protocol, std::nullopt));
  EXPECT_EQ(log.Count("Jump to bootloader"), 1U);  // the first flash only
  ConnectAndStream(b);
  EXPECT_EQ(b.protocol->Handshake()->FirmwareVersion(), "1.0.0");
}

// The port goes away while the board restarts into its bootloader, for longer
// than the jump's wait: the reopening fails with the serial layer's error.
// Once the port is back, flashing again finishes the job.
TEST(Gen2FlashTest, APortThatVanishesDuringTheJump) {
  ::thraxel::testing::LogCapture log;
  testing::LinkFolder links;
  const std::string link = links.Link("board");
  auto config = QuietBoard();
  config.firmware = {1, 0, 1};
  config.reenumerateOnRestart = true;
  config.restartTime = 3000ms;
  Gen2Options options = FlashOptions();
  options.flashResetWait = 4000ms;  // the final reset waits out the port's absence
  auto b = EmulatedBoard::Start(config, options, link);
  ASSERT_TRUE(b.protocol);
  EXPECT_EQ(b.protocol->Initialize().Message(), "firmware update required");

  const Status st = b.protocol->FlashFirmware(std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message().rfind("could not open serial port " + link, 0), 0U) << st.Message();
  EXPECT_TRUE(log.Contains(st.Message()));
  EXPECT_EQ(b.protocol->Handshake(), nullptr);

  ASSERT_TRUE(Eventually([&] { return b.emu->Present(); }));
  EXPECT_EQ(b.protocol->Initialize().Message(), "device stuck in bootloader, cannot run handshake");
  ASSERT_TRUE(Flashed(*b.protocol, std::nullopt));
  ASSERT_TRUE(b.protocol->Initialize().ok());
  EXPECT_EQ(b.protocol->Handshake()->FirmwareVersion(), "1.0.0");
}

// A board that was driving an output: the output is turned off before the
// board goes into its bootloader.
TEST(Gen2FlashTest, ADrivenOutputIsTurnedOffBeforeTheJump) {
  auto b = EmulatedBoard::Start(QuietBoard(), FlashOptions());
  ASSERT_TRUE(b.protocol);
  ConnectAndStream(b);
  ASSERT_TRUE(b.protocol->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1500, 0)).ok());
  ASSERT_TRUE(Eventually([&] { return b.emu->BoardState().Output(1)->active; }));
  auto published = b.protocol->Output(protocol::OutputID(1));

  ASSERT_TRUE(Flashed(*b.protocol, Pattern(4096)));
  EXPECT_TRUE(b.emu->BoardState().ActiveAtLastJump().empty());
  ASSERT_NE(published->Target(), nullptr);
  EXPECT_FALSE(published->Target()->Active());
  const auto codes = b.emu->ReceivedCommands();
  const auto jump = std::find(codes.begin(), codes.end(), msgAppCmdSetFlagFwUpdate);
  ASSERT_NE(jump, codes.end());
  const auto lastTarget = std::find(codes.rbegin(), codes.rend(), msgAppCmdSetOutputTarget);
  ASSERT_NE(lastTarget, codes.rend());
  EXPECT_LT(lastTarget.base() - 1, jump);
  EXPECT_EQ(b.emu->BoardState().CurrentProgram(), emulator::Program::kMain);
}

}  // namespace
}  // namespace thraxel::gen2
