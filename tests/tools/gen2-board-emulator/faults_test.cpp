// Scripted faults: lost, late and damaged answers, garbage, a vanishing port,
// and the command-line script, seen from the Core's gen2 handler.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "rig.h"
#include "services/hardware/protocol/gen2/link/frame.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace thraxel::emulator::testing {
namespace {

using namespace thraxel::gen2;
namespace fs = std::filesystem;
using thraxel::testing::Eventually;
using thraxel::testing::TempFolder;

TEST(EmulatorFaults, DropsAndDelaysChosenAnswers) {
  Rig rig = Connect();
  // With count=2 the first two heartbeat answers are dropped and only the third try (i == 2) gets
  // one.
  ASSERT_TRUE(rig.board->Run("drop msgAppCmdHeartbeat count=2").ok());
  for (int i = 0; i < 3; ++i) {
    rig.Send(msgAppCmdHeartbeat);
    EXPECT_EQ(rig.Take(rig.Boxes().ackHeartbeat, 100ms).has_value(), i == 2) << i;
  }

  // An answer 150 ms late fails its own wait and satisfies the next one at once.
  ASSERT_TRUE(rig.board->Run("delay msgGenCmdAck 150").ok());
  rig.Send(msgGenCmdAck);
  // The 150 ms delay outlasts this wait, and the late answer is still taken by the next wait.
  EXPECT_EQ(rig.core->WaitAppOk().Message(), "timeout while waiting for appOk");
  EXPECT_TRUE(rig.core->WaitAppOk().ok());  // nothing else was sent: the late answer

  ASSERT_TRUE(rig.board->Run("heartbeat-answers off").ok());
  rig.Send(msgAppCmdHeartbeat);
  EXPECT_FALSE(rig.Take(rig.Boxes().ackHeartbeat, 150ms).has_value());
  ASSERT_TRUE(rig.board->Run("heartbeat-answers on").ok());
  rig.Send(msgAppCmdHeartbeat);
  EXPECT_TRUE(rig.Take(rig.Boxes().ackHeartbeat).has_value());
  // The two dropped heartbeat answers plus the one withheld while answers were off make three; the
  // delayed answer is not counted.
  EXPECT_EQ(rig.board->Stats().framesDropped, 3U);
}

TEST(EmulatorFaults, GarbageAndDamagedAnswers) {
  thraxel::testing::LogCapture log;
  Rig rig = Connect();

  // Garbage is counted by the Core and does not hurt the next frame.
  rig.board->SendGarbage(40);
  rig.Send(msgGenCmdAck);
  EXPECT_TRUE(rig.core->WaitAppOk().ok());
  EXPECT_TRUE(log.WaitFor("Gen.2 protocol dropped 40 bytes"));

  // Garbage right before an answer does not hurt it either.
  ASSERT_TRUE(rig.board->Run("garble msgGenCmdAck bytes=9").ok());
  rig.Send(msgGenCmdAck);
  EXPECT_TRUE(rig.core->WaitAppOk().ok());

  // A corrupted checksum loses the answer.
  ASSERT_TRUE(rig.board->Run("corrupt msgGenCmdAck").ok());
  rig.Send(msgGenCmdAck);
  EXPECT_FALSE(rig.core->WaitAppOk().ok());
  // The Core's log line begins with the port path; the next acknowledgement succeeds because the
  // corrupt rule, given no count, acted only once.
  EXPECT_TRUE(log.WaitFor(rig.board->Path() + ": INVALID CHECKSUM, rejecting some data!"));
  rig.Send(msgGenCmdAck);
  EXPECT_TRUE(rig.core->WaitAppOk().ok());
}

TEST(EmulatorFaults, BootloaderComplainsAboutCorruptedPackets) {
  thraxel::testing::LogCapture log;
  BoardConfig config = DefaultBoardConfig();
  config.startIn = Program::kBootloader;
  Rig rig = Connect(config);
  // A second writer on the line sends a frame with a wrong checksum.
  const int fd = ::open(rig.board->Path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto frame = EncodeFrame(msgFwUpgDataNormal, std::vector<uint8_t>(1024, 0));
  // Flipping a bit in the last byte of the encoded frame makes its checksum wrong.
  frame.back() ^= 0x01;
  ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  ::close(fd);
  EXPECT_TRUE(log.WaitFor("the checksum in the message is not correct. The packet is corrupted"));
  EXPECT_EQ(rig.board->Stats().badFrames, 1U);
}

TEST(EmulatorFaults, VanishesAndComesBackInTheBootloader) {
  thraxel::testing::LogCapture log;
  std::atomic<int> changes{0};  // outlives the board, whose callback counts here
  Rig rig = Connect();
  const std::string before = rig.board->Path();
  rig.board->OnPathChange([&](const std::string&) { ++changes; });

  // Vanish takes the port away at once for 200 ms, after which the board comes back running its
  // bootloader.
  rig.board->Vanish(200ms, Program::kBootloader);
  EXPECT_FALSE(rig.board->Present());
  EXPECT_TRUE(rig.board->Path().empty());
  // The Core, still reading the old path, logs the read error and a communication error.
  EXPECT_TRUE(log.WaitFor(before + ": handler got read error, stopping read loop: "));
  EXPECT_TRUE(log.WaitFor("hardware communication error: "));

  ASSERT_TRUE(rig.board->WaitPresent(2s));
  // The port's return fires the path-change callback exactly once.
  EXPECT_TRUE(Eventually([&] { return changes.load() == 1; }));
  // The Core's port is gone, so it has to open the returned one.
  rig.Reconnect();
  auto boot = rig.core->IsBootloader();
  ASSERT_TRUE(boot.ok()) << boot.Message();
  EXPECT_TRUE(*boot);
}

TEST(EmulatorFaults, LinkFollowsThePort) {
  TempFolder dir;
  const std::string link = (dir.Path() / "board0").string();
  {
    // The second option is a link path: the board reports the link as its path, and the link
    // points to a pseudo-terminal.
    Rig rig = Connect(DefaultBoardConfig(), {"", link});
    EXPECT_EQ(rig.board->Path(), link);
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::read_symlink(link).string().starts_with("/dev/pts/"));

    rig.core.reset();
    // While the board is gone the link is removed, and "return main" makes it again.
    rig.board->Vanish();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    ASSERT_TRUE(rig.board->Run("return main").ok());
    ASSERT_TRUE(fs::is_symlink(link));
    rig.Reconnect();
    auto boot = rig.core->IsBootloader();
    ASSERT_TRUE(boot.ok()) << boot.Message();
    EXPECT_FALSE(*boot);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "removed with the emulator";

  // Anything but a link is left alone.
  { std::ofstream(dir.Path() / "file") << "x"; }
  auto refused = Emulator::Start(DefaultBoardConfig(), {"", (dir.Path() / "file").string()});
  EXPECT_FALSE(refused.ok());
}

TEST(EmulatorFaults, RestartCanEnumerateAnew) {
  TempFolder dir;
  BoardConfig config = DefaultBoardConfig();
  // With reenumerateOnRestart the port disappears while the board restarts into its bootloader and
  // comes back afterwards.
  config.reenumerateOnRestart = true;
  config.restartTime = 150ms;
  std::atomic<int> changes{0};
  Rig rig = Connect(config, {"", (dir.Path() / "board").string()});
  rig.board->OnPathChange([&](const std::string&) { ++changes; });
  rig.Send(msgAppCmdSetFlagFwUpdate);
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (rig.board->Present() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(rig.board->Present()) << "gone while restarting";
  ASSERT_TRUE(rig.board->WaitPresent(2s));
  EXPECT_TRUE(Eventually([&] { return changes.load() == 1; }));
  std::this_thread::sleep_for(50ms);
  rig.Reconnect();
  auto boot = rig.core->IsBootloader();
  ASSERT_TRUE(boot.ok()) << boot.Message();
  EXPECT_TRUE(*boot);
}

TEST(EmulatorFaults, ScriptRunsAtItsTimes) {
  BoardConfig config = DefaultBoardConfig();
  // Script lines run at their times after start: fault 9 at 100 ms, the safety switch at 150 ms
  // and dropping every answer at 200 ms.
  config.script = {{100ms, "faults 9"}, {150ms, "switch 0"}, {200ms, "drop any count=all"}};
  Rig rig = Connect(config);
  auto faults = rig.Take(rig.Boxes().faults, 1s);
  ASSERT_TRUE(faults.has_value());
  EXPECT_EQ(*faults, std::vector<int>{9});
  EXPECT_EQ(rig.Take(rig.Boxes().receivedSafetySwitchEvent, 1s), std::optional<bool>(true));
  // The switch event arrives near 150 ms, so this pause ends past the 200 ms line that starts
  // dropping.
  std::this_thread::sleep_for(100ms);
  rig.Send(msgGenCmdAck);
  EXPECT_FALSE(rig.core->WaitAppOk().ok()) << "everything is dropped now";

  auto status = rig.board->Run("status");
  ASSERT_TRUE(status.ok());
  // The status text lists the active fault rules in words.
  EXPECT_NE(status->find("fault: drop answers to any, every time"), std::string::npos) << *status;
  // An unknown command is refused at run time, as it is in the configuration's script.
  EXPECT_FALSE(rig.board->Run("explode").ok());
}

}  // namespace
}  // namespace thraxel::emulator::testing
