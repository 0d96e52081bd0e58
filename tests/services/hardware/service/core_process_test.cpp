// Runs the built thraxel-core headless with an emulated board on a port given
// in THRAXEL_EXTRA_PORTS, and follows the board in the Core's log from
// detection to streaming.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

namespace thraxel::hardware {
namespace {

using namespace std::chrono_literals;
using thraxel::testing::Subprocess;
using thraxel::testing::TempFolder;

constexpr auto kTimeout = thraxel::testing::kHangLimit;

// Position of the first line of `text` that contains `part`, or npos.
std::size_t LineWith(const std::string& text, const std::string& part) { return text.find(part); }

TEST(CoreProcessHardwareTest, EmulatedBoardOnAnExtraPortIsDetectedSynchronisedAndStreams) {
  testing::LinkFolder links;
  const std::string port = links.Link("board");
  auto emu = testing::StartBoard(port);
  ASSERT_NE(emu, nullptr);

  TempFolder cwd;
  TempFolder output;
  Subprocess::Options options;
  options.args = {"-headless"};
  options.cwd = cwd.Path();
  options.env = {{"THRAXEL_EXTRA_PORTS", links.Link("absent") + ":" + port}, {"THRAXEL_DIAGNOSTICS_PORT", "0"}};
  Subprocess core(THRAXEL_CORE_EXECUTABLE, options, output.Path());
  ASSERT_TRUE(core.Started());

  const std::string streaming = port + ": data streaming started";
  ASSERT_TRUE(Subprocess::WaitForText(core.StderrPath(), streaming, kTimeout)) << core.Stderr();
  EXPECT_TRUE(testing::Eventually([&] { return emu->BoardState().Streaming(); }));
  EXPECT_EQ(emu->BoardState().Sync().role, emulator::Board::SyncInfo::Role::kMaster);
  core.Signal(SIGTERM);
  EXPECT_EQ(core.Wait(kTimeout), 0);

  // The hardware service first, then the board's way in order.
  const std::string log = core.Stderr();
  const std::vector<std::string> order = {"Initializing hardware service",
                                          "Initializing signal service",
                                          port + ": new device detected, connecting",
                                          port + ": PORT OPEN",
                                          port + ": board is ready",
                                          "TIME SYNC: Started on boards: " + port + " (master)",
                                          "TIME SYNC: Completed on boards: " + port + " (master)",
                                          streaming};
  std::size_t previous = 0;
  for (const std::string& line : order) {
    const std::size_t at = LineWith(log, line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    EXPECT_GE(at, previous) << line << "\n" << log;
    previous = at;
  }
  EXPECT_EQ(log.find(links.Link("absent")), std::string::npos) << log;
  // One connection attempt.
  const std::string detected = port + ": new device detected, connecting";
  EXPECT_EQ(log.find(detected, LineWith(log, detected) + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace thraxel::hardware
