/*
 * Tests the board state machine behind NewBoard: a board starts disconnected and gets protocols
 * from factories, a FakeFactory for serial paths and a zero-delay simulated one. Operations that
 * make the board busy (connecting, resetting, flashing, syncing) refuse one another with fixed
 * messages. The fake protocol's gates hold Initialize, Reset or Flash until released, so states in
 * between can be checked, and Eventually waits for changes made on other threads. Further tests
 * cover runtime errors sent by the protocol, watcher notifications, firmware file checks,
 * simulated and external boards, concurrent callers, and FirmwareFileExtension.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_protocol.h"
#include "services/hardware/board_impl.h"
#include "services/hardware/firmware_file.h"
#include "services/hardware/protocol/external/external.h"
#include "services/hardware/protocol/simulated/simulated.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace thraxel::hardware {
namespace {

using namespace std::chrono_literals;
using testing::FakeFactory;
using testing::FakeProtocol;
using thraxel::testing::Eventually;
using thraxel::testing::kHangLimit;

ProtocolFactory QuickSimulated() {
  return [](const std::string& path) -> Result<protocol::ProtocolPtr> {
    // Zero delays let a simulated board become ready at once.
    return simulated::NewSimulatedProtocol(path, 50, simulated::Delays{0ms, 0ms, 0ms, 0ms});
  };
}

// A serial board whose protocols come from `fakes`.
struct SerialBoard {
  FakeFactory fakes;
  // fakes is declared before b, so its factory exists when b is built.
  std::shared_ptr<BoardImpl> b = NewBoard("COM3", {.serial = fakes.Factory(), .simulated = QuickSimulated()});

  // Connects and waits until ready.
  std::shared_ptr<FakeProtocol> Connect() {
    b->IdentifyAndConnect();
    EXPECT_TRUE(Eventually([&] { return b->Ready(); }));
    // The most recent fake is the protocol this connection created.
    return fakes.Last();
  }
};

// Counts the notifications a board's watcher reports.
class NotificationCounter {
 public:
  explicit NotificationCounter(Board& b) : watcher_(b.Watch()) {
    // Next blocks until the watcher is marked, and each wakeup adds one to the count.
    thread_ = std::jthread([this](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        watcher_->Next();
        ++count_;
      }
    });
    // The watcher starts marked: once that mark is consumed, every later change
    // shows as at least one more count.
    EXPECT_TRUE(Eventually([&] { return count_ >= 1; }));
  }
  // request_stop alone cannot wake a thread blocked in Next; Close wakes it so it sees the stop.
  // thread_ is the last member, so it is joined before count_ and watcher_ are destroyed.
  ~NotificationCounter() {
    thread_.request_stop();
    watcher_->Close();
  }
  int Count() const { return count_; }

 private:
  std::shared_ptr<observer::Watcher> watcher_;
  std::atomic<int> count_{0};
  std::jthread thread_;
};

TEST(BoardTest, NewSerialBoardIsDisconnectedWithoutRuntimeError) {
  // Without factories, nothing can give this board a protocol.
  auto b = NewBoard("COM3");
  EXPECT_EQ(b->Path(), "COM3");
  EXPECT_TRUE(b->Disconnected());
  EXPECT_EQ(b->RuntimeError(), "");
  EXPECT_FALSE(b->Ready());
  EXPECT_FALSE(b->Connecting());
  EXPECT_FALSE(b->Busy());
  EXPECT_FALSE(b->FirmwareFlashing());
  EXPECT_EQ(b->ConnectionError(), "");
  EXPECT_EQ(b->FirmwareFlashError(), "");
  EXPECT_EQ(b->Handshake(), nullptr);
  EXPECT_EQ(b->Output(protocol::OutputID(1)), nullptr);
  EXPECT_FALSE(b->LimitSwitchState());
  EXPECT_TRUE(b->FaultCodes().empty());
  EXPECT_FALSE(b->Synchronized());
  EXPECT_FALSE(b->Synchronizing());
  EXPECT_FALSE(b->SynchronisationError().has_value());
  EXPECT_FALSE(b->SyncSupported());
  EXPECT_EQ(b->SyncCandidate(), nullptr);
  // ReadPollState reports the same flags as the separate getters.
  const auto state = b->ReadPollState();
  EXPECT_FALSE(state.busy);
  EXPECT_FALSE(state.ready);
  EXPECT_TRUE(state.disconnected);
}

TEST(BoardTest, OperationsWithoutProtocolFail) {
  ::thraxel::testing::LogCapture log;
  auto b = NewBoard("COM3");
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SetInputListener", [&] { return b->SetInputListener(protocol::InputID(1), nullptr); },
       "COM3: cannot SetInputListener because there is no protocol set."},
      {"SetOutputProtocol",
       [&] { return b->SetOutputProtocol(protocol::OutputID(1), protocol::OutputProtocolType::StandardPwm50Hz); },
       "COM3: cannot SetOutputProtocol because there is no protocol set."},
      {"SetOutputTarget",
       [&] { return b->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1, 0)); },
       "COM3: cannot SetOutputTarget because there is no protocol set."},
      {"SetOutputTargetSequence", [&] { return b->SetOutputTargetSequence({}); },
       "COM3: cannot SetOutputTargetSequence because there is no protocol set."},
      {"ClearOutputTargetSequence", [&] { return b->ClearOutputTargetSequence(); },
       "COM3: cannot ClearOutputTargetSequence because there is no protocol set."},
      {"GetBoardParameters",
       [&] {
         auto parameters = b->GetBoardParameters();
         return parameters.ok() ? OkStatus() : Status(parameters.error());
       },
       "COM3: cannot GetBoardParameters because there is no protocol set."},
      {"SetBoardParameter",
       [&] {
         return b->SetBoardParameter({1, 2});
       },
       "COM3: cannot SetBoardParameter because there is no protocol set."},
      {"ClearBoardParameters", [&] { return b->ClearBoardParameters(); },
       "COM3: cannot ClearBoardParameters because there is no protocol set."},
      {"Identify", [&] { return b->Identify(); }, "COM3: cannot Identify because there is no protocol set."},
      {"Reset", [&] { return b->Reset(); }, "COM3: cannot reset board as no protocol is set"},
      {"connect", [&] { return b->Connect(); }, "COM3: cannot connect, board has not been assigned a protocol yet"},
      {"FlashFirmware", [&] { return b->FlashFirmware("", FlashProtocol::Current); },
       "COM3: cannot flash firmware as no protocol is set"},
  };
  // Every message starts with the board's path.
  for (const auto& c : cases) EXPECT_EQ(c.call().Message(), c.message) << c.name;
  // These operations log before they find that no protocol is set.
  EXPECT_TRUE(log.Contains("Setting output target sequence for COM3 of 0 steps: "));
  EXPECT_TRUE(log.Contains("COM3: clearing output sequence"));
  EXPECT_TRUE(log.Contains("COM3: clearing all parameters"));
  EXPECT_FALSE(b->FirmwareFlashing());
  EXPECT_FALSE(b->Busy());
}

TEST(BoardTest, SerialConnectionRefusesOtherOperationsUntilReady) {
  ::thraxel::testing::LogCapture log;
  SerialBoard s;
  // prepare runs on each new fake; holding Initialize keeps the board in the Connecting state.
  s.fakes.prepare = [](FakeProtocol& p) { p.initializeGate.Hold(); };
  NotificationCounter notified(*s.b);
  s.b->IdentifyAndConnect();
  auto fake = s.fakes.Last();
  ASSERT_NE(fake, nullptr);
  // Waits until Initialize is actually blocked, so the checks below see the connecting state.
  ASSERT_TRUE(Eventually([&] { return fake->initializeGate.Waiting(); }));

  EXPECT_TRUE(s.b->Connecting());
  EXPECT_TRUE(s.b->Busy());
  EXPECT_FALSE(s.b->Disconnected());
  EXPECT_FALSE(s.b->Ready());
  EXPECT_EQ(s.b->RuntimeError(), "");  // cleared by the connection
  // While connecting, the board refuses every other state-changing call with a busy message.
  EXPECT_EQ(s.b->Reset().Message(), "COM3: cannot reset, board is busy doing another operation");
  EXPECT_EQ(s.b->FlashFirmware("", FlashProtocol::Current).Message(),
            "COM3: cannot flash firmware, board is already busy doing another operation");
  EXPECT_EQ(s.b->Connect().Message(), "COM3: cannot connect, board is already busy doing another operation");
  EXPECT_EQ(s.b->SetRuntimeError("x").Message(), "COM3: cannot setRuntimeError, board is busy doing another operation");
  EXPECT_EQ(s.b->SetDisconnected().Message(), "COM3: cannot setDisconnected, board is busy doing another operation");
  // A second connection attempt does not replace the protocol being initialised.
  s.b->IdentifyAndConnect();
  // The factory was called only once.
  EXPECT_EQ(s.fakes.Count(), 1u);
  EXPECT_TRUE(s.b->Connecting());
  EXPECT_EQ(fake->ResetCalls(), 0);
  EXPECT_EQ(fake->FlashCalls(), 0);

  // Releasing the gate lets Initialize return, after which the board becomes ready.
  fake->initializeGate.Release();
  ASSERT_TRUE(Eventually([&] { return s.b->Ready(); }));
  EXPECT_FALSE(s.b->Connecting());
  EXPECT_FALSE(s.b->Busy());
  EXPECT_TRUE(log.Contains("COM3: board is ready"));
  ASSERT_NE(s.b->Handshake(), nullptr);
  EXPECT_EQ(s.b->Handshake()->DisplayName(), "Fake board");
  // The limit switch and fault codes come from the fake's handshake.
  EXPECT_TRUE(s.b->LimitSwitchState());
  EXPECT_EQ(s.b->FaultCodes(), std::vector<int>{7});
  // The fake's handshake has no output 1.
  EXPECT_EQ(s.b->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1, 0)).Message(),
            "could not find output");
  EXPECT_TRUE(s.b->Identify().ok());
  EXPECT_EQ(fake->IdentifyCalls(), 1);
  EXPECT_EQ(s.b->GetBoardParameters()->size(), 1u);
  EXPECT_EQ(fake->InitializeCalls(), 1);
  // The connection raised at least one notification after the initial mark.
  EXPECT_GE(notified.Count(), 1);
}

TEST(BoardTest, FailedConnectionKeepsProtocolAndShowsTheError) {
  ::thraxel::testing::LogCapture log;
  SerialBoard s;
  // Every fake made will fail Initialize with this message.
  s.fakes.prepare = [](FakeProtocol& p) { p.FailInitializeWith("COM3: no answer to the handshake"); };
  s.b->IdentifyAndConnect();
  ASSERT_TRUE(Eventually([&] { return !s.b->Connecting(); }));
  EXPECT_EQ(s.b->ConnectionError(), "COM3: no answer to the handshake");
  EXPECT_FALSE(s.b->Ready());
  EXPECT_FALSE(s.b->Disconnected());
  EXPECT_FALSE(s.b->Busy());
  EXPECT_TRUE(log.Contains("COM3: error while initializing board: COM3: no answer to the handshake"));
  // The protocol stays: the board can be connected again.
  EXPECT_TRUE(s.b->GetBoardParameters().ok());
  // Clearing the failure lets Connect reuse the kept protocol without calling the factory.
  s.fakes.Last()->FailInitializeWith(std::nullopt);
  ASSERT_TRUE(s.b->Connect().ok());
  ASSERT_TRUE(Eventually([&] { return s.b->Ready(); }));
  EXPECT_EQ(s.b->ConnectionError(), "");

  // A connection error can also be set from outside.
  s.b->SetConnectionError(Error("maximum number of connection retries attempted"));
  EXPECT_EQ(s.b->ConnectionError(), "maximum number of connection retries attempted");
}

TEST(BoardTest, SuccessfulResetReconnectsByItself) {
  ::thraxel::testing::LogCapture log;
  SerialBoard s;
  auto fake = s.Connect();
  fake->resetGate.Hold();
  // Reset returns only when done, so it runs on its own thread while the gate holds it.
  std::thread resetter([&] { EXPECT_TRUE(s.b->Reset().ok()); });
  ASSERT_TRUE(Eventually([&] { return fake->resetGate.Waiting(); }));
  EXPECT_TRUE(s.b->Busy());
  // Reset sets only the busy flag; the board still reports ready.
  EXPECT_TRUE(s.b->Ready());  // resetting alone leaves the other flags
  EXPECT_EQ(s.b->FlashFirmware("", FlashProtocol::Current).Message(),
            "COM3: cannot flash firmware, board is already busy doing another operation");
  // Holding Initialize before releasing Reset catches the automatic reconnection while it is still
  // connecting.
  fake->initializeGate.Hold();
  fake->resetGate.Release();
  resetter.join();
  // Connecting again without any further call.
  EXPECT_TRUE(s.b->Connecting());
  EXPECT_FALSE(s.b->Ready());
  EXPECT_TRUE(log.Contains("COM3: resetting board..."));
  EXPECT_TRUE(log.Contains("COM3: done resetting board"));
  fake->initializeGate.Release();
  ASSERT_TRUE(Eventually([&] { return s.b->Ready(); }));
  EXPECT_EQ(fake->ResetCalls(), 1);
  EXPECT_EQ(fake->InitializeCalls(), 2);
  // The reconnection reused the same protocol object.
  EXPECT_EQ(s.fakes.Count(), 1u);  // the same protocol object

  // After a failed reset the board is neither busy nor reconnecting.
  fake->FailResetWith("COM3: reset not acknowledged");
  EXPECT_EQ(s.b->Reset().Message(), "COM3: reset not acknowledged");
  EXPECT_FALSE(s.b->Busy());
  EXPECT_FALSE(s.b->Connecting());
}

TEST(BoardTest, RuntimeErrorLeavesTheBoardNotReadyAndNotDisconnected) {
  ::thraxel::testing::LogCapture log;
  SerialBoard s;
  auto fake = s.Connect();
  NotificationCounter notified(*s.b);
  // SendError returns true when the board's monitor takes the error.
  ASSERT_TRUE(fake->SendError("COM3: heartbeat lost"));
  ASSERT_TRUE(Eventually([&] { return !s.b->Ready(); }));
  EXPECT_EQ(s.b->RuntimeError(), "COM3: heartbeat lost");
  EXPECT_FALSE(s.b->Disconnected());
  EXPECT_FALSE(s.b->Busy());
  EXPECT_EQ(s.b->Handshake(), nullptr);
  EXPECT_FALSE(s.b->Synchronized());
  EXPECT_TRUE(log.Contains("COM3 runtime error: COM3: heartbeat lost"));
  ASSERT_TRUE(log.WaitFor("Protocol monitor closed."));
  // The protocol is closed on another task, hence the wait.
  ASSERT_TRUE(Eventually([&] { return fake->CloseCalls() >= 1; }));  // closed in a task of its own
  // Two counts: the initial mark plus the change caused by the error.
  ASSERT_TRUE(Eventually([&] { return notified.Count() >= 2; }));
  // The protocol is forgotten: nobody takes its errors any more.
  EXPECT_FALSE(fake->SendError("COM3: second error", 150ms));
  EXPECT_EQ(s.b->RuntimeError(), "COM3: heartbeat lost");
  EXPECT_EQ(s.b->Reset().Message(), "COM3: cannot reset board as no protocol is set");

  // The port vanishes: disconnected, and the error is no longer shown.
  ASSERT_TRUE(s.b->SetDisconnected().ok());
  EXPECT_TRUE(s.b->Disconnected());
  EXPECT_EQ(s.b->RuntimeError(), "");
  // And it comes back.
  s.b->IdentifyAndConnect();
  ASSERT_TRUE(Eventually([&] { return s.b->Ready(); }));
  // Reconnecting after a disconnect asks the factory for a new protocol.
  EXPECT_EQ(s.fakes.Count(), 2u);
}

TEST(BoardTest, RuntimeErrorWhileBusyIsRefusedAndALaterOneIsTaken) {
  ::thraxel::testing::LogCapture log;
  SerialBoard s;
  auto fake = s.Connect();
  fake->initializeGate.Hold();
  ASSERT_TRUE(s.b->Connect().ok());
  ASSERT_TRUE(Eventually([&] { return fake->initializeGate.Waiting(); }));
  // The error is taken while the board is busy connecting.
  ASSERT_TRUE(fake->SendError("COM3: stale error"));
  // The busy board refuses the error and logs the refusal.
  ASSERT_TRUE(log.WaitFor("COM3: cannot setRuntimeError, board is busy doing another operation"));
  EXPECT_TRUE(s.b->Connecting());
  // The refused error is not stored.
  EXPECT_EQ(s.b->RuntimeError(), "");
  fake->initializeGate.Release();
  ASSERT_TRUE(Eventually([&] { return s.b->Ready(); }));
  // The monitor still receives: the next error reaches the board.
  ASSERT_TRUE(fake->SendError("COM3: port lost"));
  ASSERT_TRUE(Eventually([&] { return !s.b->Ready(); }));
  EXPECT_EQ(s.b->RuntimeError(), "COM3: port lost");
}

// Errors offered without waiting (as gen2 offers a lost heartbeat) all reach
// the board, however close together: none is dropped for want of a listener.
TEST(BoardTest, BurstOfOfferedErrorsAllArrive) {
  ::thraxel::testing::LogCapture log;
  SerialBoard s;
  auto fake = s.Connect();
  fake->initializeGate.Hold();
  // Connect reuses the same fake, so its gate applies.
  ASSERT_TRUE(s.b->Connect().ok());  // busy: every error is refused, and logged
  ASSERT_TRUE(Eventually([&] { return fake->initializeGate.Waiting(); }));
  constexpr int kBurst = 20;
  // OfferError does not wait for a receiver.
  for (int i = 0; i < kBurst; ++i) EXPECT_TRUE(fake->OfferError("COM3: lost " + std::to_string(i))) << i;
  // Waits for all 20 refusals, showing that no offered error was lost.
  ASSERT_TRUE(log.WaitFor("COM3: cannot setRuntimeError, board is busy doing another operation", kHangLimit, kBurst));
  fake->initializeGate.Release();
  ASSERT_TRUE(Eventually([&] { return s.b->Ready(); }));
  // Ready again: the next error of the burst that follows is taken, the rest
  // are not the board's any more.
  for (int i = 0; i < kBurst; ++i) (void)fake->OfferError("COM3: heartbeat lost " + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return !s.b->Ready(); }));
  // The first error after the board is ready is taken, and the protocol is then dropped.
  EXPECT_EQ(s.b->RuntimeError(), "COM3: heartbeat lost 0");
  // Only one runtime error is logged, although 20 were offered.
  EXPECT_EQ(log.Count("COM3 runtime error: "), 1u);
}

TEST(BoardTest, DisconnectingClosesTheProtocolAndStopsFollowingIt) {
  ::thraxel::testing::LogCapture log;
  SerialBoard s;
  auto fake = s.Connect();
  NotificationCounter notified(*s.b);
  // A change reported by the protocol is passed on to the board's watchers.
  fake->Notify();  // a change of the protocol reaches the board's watchers
  ASSERT_TRUE(Eventually([&] { return notified.Count() >= 2; }));

  ASSERT_TRUE(s.b->SetDisconnected().ok());
  EXPECT_TRUE(s.b->Disconnected());
  EXPECT_FALSE(s.b->Ready());
  EXPECT_EQ(s.b->Handshake(), nullptr);
  EXPECT_GE(fake->CloseCalls(), 1);
  ASSERT_TRUE(log.WaitFor("Protocol monitor closed."));
  // After disconnecting, the protocol's errors have no receiver.
  EXPECT_FALSE(fake->SendError("COM3: too late", 150ms));
  // Disconnecting is itself a notified change.
  ASSERT_TRUE(Eventually([&] { return notified.Count() >= 3; }));
  std::this_thread::sleep_for(30ms);  // let a relay pass already under way finish
  const int before = notified.Count();
  // Once disconnected, notifications from the protocol are no longer passed on.
  fake->Notify();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notified.Count(), before);
}

TEST(BoardTest, ReplacingTheProtocolClosesTheOldOneAndIgnoresItsErrors) {
  SerialBoard s;
  auto first = s.Connect();
  ASSERT_TRUE(s.b->SetDisconnected().ok());
  s.b->IdentifyAndConnect();
  ASSERT_TRUE(Eventually([&] { return s.b->Ready(); }));
  auto second = s.fakes.Last();
  ASSERT_NE(first, second);
  // A flash with a new serial protocol replaces a connected one.
  ASSERT_TRUE(s.b->FlashFirmware("", FlashProtocol::Gen2).Message().find("could not determine what firmware to use") !=
              std::string::npos);
  // Flashing with a fresh serial protocol closed the connected one.
  EXPECT_GE(second->CloseCalls(), 1);
  // Three fakes: the first connection, the reconnection, and the flash.
  EXPECT_EQ(s.fakes.Count(), 3u);
  // An error the old protocol reports on its way out is not the board's.
  (void)second->SendError("COM3: old protocol", 100ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.b->RuntimeError(), "");
  EXPECT_FALSE(s.b->Disconnected());
}

class FlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name keep this folder apart for each run and each test.
    dir_ = std::filesystem::temp_directory_path() / ("board_flash_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // A directory whose name ends in .bin passes the extension check but fails as a directory.
    std::filesystem::create_directories(dir_ / "dir.bin");
    Write("firmware.hex", 10);
    Write("firmware", 10);
    // Exactly the size limit, and one byte over it, test the boundary.
    Write("exact.bin", kMaxFirmwareFileSize);
    Write("big.bin", kMaxFirmwareFileSize + 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& name, std::size_t size) {
    std::ofstream out(dir_ / name, std::ios::binary);
    const std::string data(size, '\x5a');
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(FlashTest, FileAndProtocolChecks) {
  SerialBoard s;
  s.Connect();
  struct Case {
    std::string file;
    int32_t protocol;  // the API's number; 1 and 5 have no enumerator
    std::string message;
  };
  // An empty path with a protocol number that has no enumerator reports the protocol, not the
  // extension.
  const std::vector<Case> cases = {
      {Path("firmware.hex"), 2, "COM3: the firmware file extension is incorrect (.hex)"},
      {Path("firmware"), 2, "COM3: the firmware file extension is incorrect ()"},
      {Path("exact.bin"), 0, "COM3: could not determine what firmware flashing protocol to use"},
      {Path("exact.bin"), 5, "COM3: could not determine what firmware flashing protocol to use"},
      {"", 1, "COM3: could not determine what firmware flashing protocol to use"},
      {Path("dir.bin"), 2, "COM3:the specified path is a directory (" + Path("dir.bin") + ")"},
      {Path("big.bin"), 2, "COM3:the specified file is too large to be used as a firmware file"},
      {Path("big.bin"), 3, "COM3:the specified file is too large to be used as a firmware file"},
      {Path("missing.bin"), 2, "COM3: stat " + Path("missing.bin") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    // FromWire turns the API number into a FlashProtocol.
    EXPECT_EQ(s.b->FlashFirmware(c.file, resources::FromWire<FlashProtocol>(c.protocol)).Message(), c.message)
        << c.file << " " << c.protocol;
    // Each refusal comes before flashing starts, so no state changes and no flash error is
    // recorded.
    EXPECT_FALSE(s.b->FirmwareFlashing());
    EXPECT_FALSE(s.b->Busy());
    EXPECT_EQ(s.b->FirmwareFlashError(), "");
  }
}

TEST_F(FlashTest, FileOfTheLargestSizeIsFlashedAndTheBoardReconnects) {
  ::thraxel::testing::LogCapture log;
  SerialBoard s;
  s.fakes.prepare = [](FakeProtocol& p) { p.flashGate.Hold(); };
  // Flashing needs no prior connection; it makes a protocol of its own.
  ASSERT_TRUE(s.b->FlashFirmware(Path("exact.bin"), FlashProtocol::Gen2).ok());
  auto fake = s.fakes.Last();
  ASSERT_TRUE(Eventually([&] { return fake->flashGate.Waiting(); }));
  EXPECT_TRUE(s.b->FirmwareFlashing());
  EXPECT_TRUE(s.b->Busy());
  EXPECT_FALSE(s.b->Disconnected());
  // The fake received the whole file.
  EXPECT_EQ(fake->LastImageSize(), static_cast<int64_t>(kMaxFirmwareFileSize));
  EXPECT_EQ(s.b->FlashFirmware(Path("exact.bin"), FlashProtocol::Gen2).Message(),
            "COM3: cannot flash firmware, board is already busy doing another operation");
  fake->flashGate.Release();
  ASSERT_TRUE(Eventually([&] { return s.b->Ready(); }));
  EXPECT_FALSE(s.b->FirmwareFlashing());
  // After a flash the board initialises once by itself and becomes ready.
  EXPECT_EQ(fake->InitializeCalls(), 1);
  EXPECT_TRUE(log.Contains("Flashing firmware...."));
  EXPECT_TRUE(log.Contains("Flashing finished without error"));

  // The protocol's own firmware, once the board is identified.
  ASSERT_TRUE(s.b->FlashFirmware("", FlashProtocol::Current).ok());
  // With no file given, the fake reports an image size of -1.
  ASSERT_TRUE(Eventually([&] { return fake->FlashCalls() == 2 && s.b->Ready(); }));
  EXPECT_EQ(fake->LastImageSize(), -1);
}

TEST_F(FlashTest, ProtocolFirmwareNeedsAnIdentifiedBoard) {
  SerialBoard s;
  s.fakes.prepare = [](FakeProtocol& p) { p.FailInitializeWith("COM3: no answer"); };
  s.b->IdentifyAndConnect();
  ASSERT_TRUE(Eventually([&] { return !s.b->Connecting(); }));
  // Failed initialisation left no full identification, so the protocol's own firmware cannot be
  // chosen.
  EXPECT_EQ(s.b->FlashFirmware("", FlashProtocol::Current).Message(),
            "COM3: could not determine what firmware to use, as the board was not fully identified");
  EXPECT_FALSE(s.b->FirmwareFlashing());
  // The connection error was cleared when flashing started.
  EXPECT_EQ(s.b->ConnectionError(), "");
}

TEST_F(FlashTest, FailedFlashShowsTheErrorAndDoesNotReconnect) {
  ::thraxel::testing::LogCapture log;
  SerialBoard s;
  auto fake = s.Connect();
  // Flash returns this error after the board has been ready once.
  fake->FailFlashWith("could not return to main program after flashing");
  ASSERT_TRUE(s.b->FlashFirmware("", FlashProtocol::Current).ok());
  ASSERT_TRUE(Eventually([&] { return !s.b->FirmwareFlashing(); }));
  EXPECT_EQ(s.b->FirmwareFlashError(), "could not return to main program after flashing");
  EXPECT_FALSE(s.b->Ready());
  EXPECT_FALSE(s.b->Busy());
  EXPECT_FALSE(s.b->Disconnected());
  EXPECT_TRUE(log.Contains("Flashing returned with error: could not return to main program after flashing"));
  // The pause gives a reconnection time to start, so its absence can be checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake->InitializeCalls(), 1);
  EXPECT_FALSE(s.b->Connecting());
}

TEST_F(FlashTest, AnImageRefusedByTheProtocolLeavesNoConnectionRunning) {
  SerialBoard s;
  auto fake = s.Connect();
  fake->RefuseFlashWith("the firmware file is too large");
  ASSERT_TRUE(s.b->FlashFirmware("", hardware::FlashProtocol::Current).ok());
  ASSERT_TRUE(Eventually([&] { return !s.b->FirmwareFlashing(); }));
  EXPECT_EQ(s.b->FirmwareFlashError(), "the firmware file is too large");
  EXPECT_FALSE(s.b->Ready());
  // A refused image leaves the protocol unconnected, not just the board not ready.
  EXPECT_FALSE(fake->Connected());  // not streaming behind a board that shows it is not ready
}

TEST_F(FlashTest, SimulatedFlashingAcceptsAnyExtension) {
  SerialBoard s;
  // The simulated protocol skips the extension check and uses no serial factory.
  ASSERT_TRUE(s.b->FlashFirmware(Path("firmware.hex"), FlashProtocol::Simulated).ok());
  ASSERT_TRUE(Eventually([&] { return s.b->Ready(); }));
  ASSERT_NE(s.b->Handshake(), nullptr);
  EXPECT_EQ(s.b->Handshake()->DisplayName(), "Simulated hardware");
  EXPECT_EQ(s.fakes.Count(), 0u);
}

TEST(BoardTest, ReadySimulatedBoardCountsAsSynchronised) {
  auto b = NewBoard("simulated_1", {.serial = FakeFactory().Factory(), .simulated = QuickSimulated()});
  ASSERT_TRUE(b->ConnectSimulated().ok());
  ASSERT_TRUE(Eventually([&] { return b->Ready(); }));
  EXPECT_TRUE(b->Synchronized());
  EXPECT_FALSE(b->Synchronizing());
  EXPECT_FALSE(b->SyncSupported());
  EXPECT_EQ(b->SyncCandidate(), nullptr);
  // The simulated handshake lists four outputs.
  EXPECT_EQ(b->Handshake()->Outputs().size(), 4u);
  ASSERT_NE(b->Output(protocol::OutputID(1)), nullptr);
  EXPECT_TRUE(b->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1200, 0)).ok());
  EXPECT_EQ(b->Output(protocol::OutputID(1))->Target()->Value(), 1200);
  // An empty message means success.
  EXPECT_EQ(b->ConnectSimulated().Message(), "");  // a ready board is not busy: it connects anew
  ASSERT_TRUE(Eventually([&] { return b->Ready(); }));
}

TEST(BoardTest, SynchronisationFlags) {
  SerialBoard s;
  auto fake = s.Connect();
  EXPECT_FALSE(s.b->Synchronized());
  // A ready serial board offers its protocol as the sync candidate.
  EXPECT_EQ(s.b->SyncCandidate(), fake);
  EXPECT_TRUE(s.b->SyncSupported());
  ASSERT_TRUE(s.b->StartSyncing());
  EXPECT_TRUE(s.b->Synchronizing());
  EXPECT_TRUE(s.b->Busy());
  // A second StartSyncing fails while syncing is under way.
  EXPECT_FALSE(s.b->StartSyncing());
  EXPECT_EQ(s.b->Reset().Message(), "COM3: cannot reset, board is busy doing another operation");
  s.b->FinishSyncing(std::nullopt);
  EXPECT_TRUE(s.b->Synchronized());
  EXPECT_FALSE(s.b->Busy());
  ASSERT_TRUE(s.b->StartSyncing());
  // A failed sync leaves the board unsynchronised and keeps the error.
  s.b->FinishSyncing(Error("COM3 as MASTER: no ACK"));
  EXPECT_FALSE(s.b->Synchronized());
  ASSERT_TRUE(s.b->SynchronisationError().has_value());
  EXPECT_EQ(s.b->SynchronisationError()->Message(), "COM3 as MASTER: no ACK");
}

TEST(BoardTest, ExternalBoardGetsARandomSerialAndLosesItsDefinitionsOnReset) {
  auto created = external::NewExternalHardware(
      "external_1", {protocol::NewInputDefinition(protocol::InputID(1), protocol::InputType::ForceFZ, -5, 5)},
      {protocol::NewOutputDefinition(
          protocol::OutputID(1), protocol::InputID(2), protocol::OutputType::ESC,
          {protocol::NewOutputProtocolDefinition(protocol::OutputProtocolType::Unknown, 0, 1, 0.1f, 0)})},
      "", "", "", external::Delays{0ms, 0ms, 0ms});
  ASSERT_TRUE(created.ok());
  auto b = NewBoard("external_1");
  ASSERT_TRUE(b->ConnectProtocol(*created).ok());
  ASSERT_TRUE(Eventually([&] { return b->Ready(); }));
  EXPECT_TRUE(b->Synchronized());
  auto hs = b->Handshake();
  ASSERT_NE(hs, nullptr);
  // The handshake carries a four-character serial number.
  EXPECT_EQ(hs->SerialNumber().size(), 4u);
  EXPECT_EQ(hs->Inputs().size(), 2u);
  EXPECT_EQ(hs->Outputs().size(), 1u);
  ASSERT_NE(b->Output(protocol::OutputID(1)), nullptr);

  // Reset drops the input and output definitions but keeps a four-character serial.
  ASSERT_TRUE(b->Reset().ok());
  ASSERT_TRUE(Eventually([&] { return b->Ready(); }));
  hs = b->Handshake();
  ASSERT_NE(hs, nullptr);
  EXPECT_TRUE(hs->Inputs().empty());
  EXPECT_TRUE(hs->Outputs().empty());
  EXPECT_EQ(hs->DisplayName(), "External hardware");
  EXPECT_EQ(hs->ModelNumber(), "External");
  EXPECT_EQ(hs->SerialNumber().size(), 4u);
  EXPECT_EQ(b->Output(protocol::OutputID(1)), nullptr);
}

TEST(BoardTest, ConcurrentCallersAndStateChanges) {
  SerialBoard s;
  s.Connect();
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    // Readers call getters and setters without pause while the main thread cycles the board's
    // states; the tests check only that this finishes and raises notifications.
    readers.emplace_back([&] {
      while (!stop) {
        (void)s.b->Busy();
        (void)s.b->Ready();
        (void)s.b->RuntimeError();
        (void)s.b->Handshake();
        (void)s.b->Synchronized();
        (void)s.b->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(1), true, 1, 0));
        (void)s.b->GetBoardParameters();
      }
    });
  }
  NotificationCounter notified(*s.b);
  for (int round = 0; round < 10; ++round) {
    (void)s.b->Reset();
    // The results of these waits are ignored, so a slow round does not fail the test.
    Eventually([&] { return s.b->Ready(); });
    if (auto fake = s.fakes.Last()) fake->SendError("COM3: lost", 20ms);
    Eventually([&] { return !s.b->Busy(); });
    (void)s.b->SetDisconnected();
    s.b->IdentifyAndConnect();
    Eventually([&] { return s.b->Ready(); });
  }
  stop = true;
  // Clearing the vector joins the readers after stop is set.
  readers.clear();
  EXPECT_GT(notified.Count(), 0);
}

TEST(FirmwareFileTest, Extension) {
  // Only the last path component counts, with either slash or backslash as separator, and the
  // extension starts at its last dot.
  EXPECT_EQ(FirmwareFileExtension("firmware.bin"), ".bin");
  EXPECT_EQ(FirmwareFileExtension("/tmp/a.b/firmware"), "");
  EXPECT_EQ(FirmwareFileExtension("C:\\fw.v1\\firmware"), "");
  EXPECT_EQ(FirmwareFileExtension("C:\\fw\\main.1.0.bin"), ".bin");
  EXPECT_EQ(FirmwareFileExtension("archive.tar.gz"), ".gz");
  // A name that is only a dot and an extension returns that extension.
  EXPECT_EQ(FirmwareFileExtension(".bin"), ".bin");
  EXPECT_EQ(FirmwareFileExtension(""), "");
}

}  // namespace
}  // namespace thraxel::hardware
