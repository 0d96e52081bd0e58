// Settings of core inputs and outputs survive an unplugged and replugged board
// and a restart, with an emulated gen2 board on a pseudo-terminal.
#include <gtest/gtest.h>

#include <future>

#include "io_fixture.h"
#include "managers/core/io/board.h"
#include "service_fixture.h"
#include "services/hardware/service.h"
#include "services/hardware/system_ports.h"
#include "support/log_capture.h"

namespace thraxel::core {
namespace {

using namespace std::chrono_literals;
using protocol::OutputProtocolType;
using testing::Eventually;

// The force input and the output used throughout, both ID 1 on the emulated board.
const protocol::InputID kForce(1);
const protocol::OutputID kEsc(1);

// Every setting the test changes, read back from the live board so a restored board can be
// compared field by field.
struct Settings {
  float tare;
  bool reversed;
  float userMin, userMax;
  bool hasUserMax;
  OutputProtocolType protocol;
  float outMin, outMax;
  bool cutoffActive;
  float cutoffValue, cutoffRate;
  std::string alias;

  // Needs the input, the output and its cutoff to exist; Restored checks them before calling.
  static Settings Of(Board& board) {
    auto in = board.Input(kForce);
    auto out = board.Output(kEsc);
    auto cutoff = out->Cutoff();
    return {in->TareOffset(),
            in->Reversed(),
            in->UserSignal()->UserMin(),
            in->UserSignal()->UserMax(),
            in->UserSignal()->HasUserMax(),
            out->Protocol(),
            out->UserMin(),
            out->UserMax(),
            cutoff->Active(),
            cutoff->Value(),
            cutoff->RateLimit(),
            out->Alias()};
  }
  // Defaulted equality compares floats exactly, so a restored tare must be the very float that was
  // saved.
  bool operator==(const Settings&) const = default;
};

// Lets gtest print a Settings in failure messages.
void PrintTo(const Settings& s, std::ostream* os) {
  *os << fmt::format("tare {} reversed {} user {}..{} ({}) protocol {} range {}..{} cutoff {} {} {} alias {}", s.tare,
                     s.reversed, s.userMin, s.userMax, s.hasUserMax, s.protocol, s.outMin, s.outMax, s.cutoffActive,
                     s.cutoffValue, s.cutoffRate, s.alias);
}

// Waits until the board's output runs `protocol` with its saved range in force.
bool Restored(Board& board, const Settings& expected) {
  // Polls for up to 20 seconds, since after a replug or restart the objects reappear and their
  // settings come back over time.
  return Eventually(
      [&] {
        if (!board.Input(kForce) || !board.Output(kEsc) || !board.Output(kEsc)->Cutoff()) return false;
        return Settings::Of(board) == expected;
      },
      20s);
}

TEST(CoreIoPersistenceTest, SettingsSurviveAReplugAndARestart) {
  thraxel::testing::LogCapture log;
  hardware::testing::LinkFolder links;
  const std::string path = links.Link("board");
  auto emu = hardware::testing::StartBoard(path);
  ASSERT_NE(emu, nullptr);
  hardware::ServiceOptions options;
  // The fake lister is extended with the emulator's link path so the hardware service finds that
  // port; the short periods speed up polling and sync.
  options.ports = std::shared_ptr<serial::PortLister>(
      hardware::NewListerWithExtraPorts(std::make_unique<hardware::testing::FakeLister>(), {path}));
  options.factories = hardware::testing::FastGen2Factories();
  options.pollPeriod = 100ms;
  options.syncDelay = 200ms;
  options.syncStartPause = 100ms;
  auto hardwareService = hardware::NewService(options);
  auto hardwareBoard = hardware::testing::WaitBoard(*hardwareService, path, 10s);
  ASSERT_NE(hardwareBoard, nullptr);

  testing::TempFolder folder;
  auto services = std::make_unique<testing::Services>(folder.Path());
  auto board = NewBoard(hardwareBoard, services->Collaborators());
  // Waits for the output before reading inputs and outputs from the board.
  ASSERT_TRUE(Eventually([&] { return board->Output(kEsc) != nullptr; }, 20s));

  // Tare from the streamed samples, then the other settings.
  auto input = board->Input(kForce);
  // A tare measures streamed samples, so the first one must have arrived.
  ASSERT_TRUE(Eventually([&] { return input->RawSignal()->Latest().has_value(); }, 20s));
  std::promise<Status> tared;
  // This tare runs on the real clock; get() blocks until it reports.
  input->Tare([&](Status s) { tared.set_value(s); });
  ASSERT_TRUE(tared.get_future().get().ok());
  ASSERT_TRUE(log.Contains("Tared from"));
  ASSERT_TRUE(input->SetReversed(true).ok());
  ASSERT_TRUE(input->SetUserMin(-20).ok());
  ASSERT_TRUE(input->SetUserMax(30).ok());
  ASSERT_TRUE(input->SetHasUserMax(true).ok());

  auto output = board->Output(kEsc);
  ASSERT_TRUE(output->SetOutputProtocol(OutputProtocolType::Dshot300).ok());
  // The range is set only after UserMax shows the Dshot300 value, so the protocol change has taken
  // effect first.
  ASSERT_TRUE(Eventually([&] { return output->UserMax() == 2047; }, 10s));
  // An inactive cutoff at 150 with rate limit 10, in the order Settings::Of reads them back.
  ASSERT_TRUE(output->SetCutoff(false, 150, 10).ok());
  ASSERT_TRUE(output->SetUserRange(100, 1800).ok());
  ASSERT_TRUE(output->SetAlias("front motor").ok());
  const Settings expected = Settings::Of(*board);
  EXPECT_EQ(expected.protocol, OutputProtocolType::Dshot300);
  EXPECT_EQ(expected.cutoffValue, 150);

  // Unplugged: everything closes; plugged back: new objects, same settings.
  emu->Vanish();
  // The port's disconnection appears in the log first; then the board drops out of ready and its
  // objects close.
  ASSERT_TRUE(log.WaitFor(path + ": disconnected port", 20s));
  ASSERT_TRUE(Eventually([&] { return !board->Ready(); }, 20s));
  EXPECT_TRUE(input->IsClosed());
  EXPECT_TRUE(board->Inputs().empty());
  ASSERT_TRUE(emu->Return().ok());
  ASSERT_TRUE(Eventually([&] { return board->Ready(); }, 20s));
  EXPECT_TRUE(Restored(*board, expected)) << ::testing::PrintToString(Settings::Of(*board));
  // The replugged board holds a new input object, so the restored settings were not carried by the
  // old one.
  EXPECT_NE(board->Input(kForce), input);

  // A restart: a new configuration service reads the same CoreConfig.bin.
  board.reset();
  testing::SettleWorker();
  // The new services are built before the unique_ptr destroys the old ones.
  services = std::make_unique<testing::Services>(folder.Path());
  board = NewBoard(hardwareBoard, services->Collaborators());
  EXPECT_TRUE(Restored(*board, expected)) << ::testing::PrintToString(Settings::Of(*board));
  board.reset();
  // The test's own input and output pointers are dropped too, so nothing of the old boards remains
  // when the worker settles.
  input.reset();
  output.reset();
  testing::SettleWorker();
}

}  // namespace
}  // namespace thraxel::core
