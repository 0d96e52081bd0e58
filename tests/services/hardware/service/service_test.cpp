// The hardware service with protocols the tests steer: port polling, retry
// counting, announcements, simulated and external boards, the operations by
// path, and which boards a synchronisation run takes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../fake_protocol.h"
#include "service_fixture.h"
#include "services/hardware/protocol/simulated/simulated.h"
#include "services/hardware/service.h"
#include "support/log_capture.h"

namespace thraxel::hardware {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeFactory;
using testing::FakeLister;
using testing::WaitBoard;
using thraxel::testing::kHangLimit;
using thraxel::testing::LogCapture;

// Short pauses throughout; fake serial boards, quick simulated and external ones.
struct Rig {
  // The service and the test share this lister: the test changes what it returns while the service
  // polls it, and its Calls() count lets a test wait for a given number of polls, each about
  // pollPeriod apart.
  std::shared_ptr<FakeLister> lister = std::make_shared<FakeLister>();
  // Tests read this factory's Count() and Last() to see how many serial protocols the service made
  // and what was called on the latest one.
  FakeFactory serial;
  ServicePtr service;

  // The defaults below are set first and `adjust` runs last, so a test overrides only the options
  // it names; the options cannot be changed once NewService has taken them.
  explicit Rig(std::function<void(ServiceOptions&)> adjust = {}) {
    ServiceOptions o;
    o.ports = lister;
    o.factories.serial = serial.Factory();
    o.factories.simulated = [](const std::string& path) {
      return simulated::NewSimulatedProtocol(path, 50, simulated::Delays{.initialize = 50ms});
    };
    o.externalDelays = external::Delays{.initialize = 50ms};
    // With 30 ms polls, a wait for five more lister calls below lasts roughly 150 ms.
    o.pollPeriod = 30ms;
    o.syncCheckPeriod = 10ms;
    o.syncDelay = 100ms;
    o.syncStartPause = 50ms;
    // A board announcement that nobody takes is given up on after 20 ms, which keeps board
    // creation from stalling in tests that never read BoardCreated().
    o.announceTimeout = 20ms;
    if (adjust) adjust(o);
    service = NewService(std::move(o));
  }
};

// One ForceFZ input with ID 1 and range -10 to 10, so an external board made from it is not empty,
// which CreateExternalBoard refuses.
std::vector<protocol::InputDefinitionPtr> OneInput() {
  return {protocol::NewInputDefinition(protocol::InputID(1), protocol::InputType::ForceFZ, -10, 10)};
}

// The counters are atomics because Write is called from the service's threads while the test body
// reads them.
class CountingSink final : public protocol::InputStream {
 public:
  void Write(resources::TimePoint, bool, float value) override {
    last = value;
    ++count;
  }
  std::atomic<int> count{0};
  std::atomic<float> last{0};
};

TEST(HardwareServiceTest, StartsWithItsLogLineAndNoBoard) {
  LogCapture log;
  Rig rig;
  EXPECT_TRUE(log.Contains("Initializing hardware service"));
  EXPECT_TRUE(rig.service->Boards().empty());
}

// After the board is ready, five more polls still list COM3; none of them may start a second
// connection, so one protocol exists and Initialize ran once.
TEST(HardwareServiceTest, NewPortGetsOneConnectionAttempt) {
  LogCapture log;
  Rig rig;
  rig.lister->Set({"COM3"});
  auto board = WaitBoard(*rig.service, "COM3");
  ASSERT_NE(board, nullptr);
  ASSERT_TRUE(Eventually([&] { return board->Ready(); }));
  const int polls = rig.lister->Calls();
  ASSERT_TRUE(Eventually([&] { return rig.lister->Calls() >= polls + 5; }));
  EXPECT_EQ(log.Count("COM3: new device detected, connecting"), 1u);
  EXPECT_EQ(rig.serial.Count(), 1u);
  EXPECT_EQ(rig.serial.Last()->InitializeCalls(), 1);
  EXPECT_EQ(rig.service->Boards().size(), 1u);
}

// The factory refuses every time: the first attempt plus one retry give two "new device detected"
// lines, then the give-up line once, and four more polls add no attempt.
TEST(HardwareServiceTest, RefusedConnectionIsRetriedOnceThenGivenUp) {
  LogCapture log;
  Rig rig([](ServiceOptions& o) {
    o.factories.serial = [](const std::string&) -> Result<protocol::ProtocolPtr> { return Error("port busy"); };
  });
  rig.lister->Set({"COM7"});
  ASSERT_TRUE(log.WaitFor("COM7: maximum number of connection retries attempted"));
  const int polls = rig.lister->Calls();
  ASSERT_TRUE(Eventually([&] { return rig.lister->Calls() >= polls + 4; }));
  EXPECT_EQ(log.Count("COM7: new device detected, connecting"), 2u);
  EXPECT_EQ(log.Count("maximum number of connection retries attempted"), 1u);
  auto board = WaitBoard(*rig.service, "COM7");
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->ConnectionError(), "maximum number of connection retries attempted");
  EXPECT_TRUE(board->Disconnected());

  // Another port attempted in between starts the count again.
  rig.lister->Set({"COM8", "COM7"});
  // The count 3 waits for the third such line, which the attempt on COM8 in between makes
  // possible.
  ASSERT_TRUE(log.WaitFor("COM7: new device detected, connecting", kHangLimit, 3));
}

// The error is logged on the first failed poll only. A successful listing rearms it, so failing
// again after two good polls gives exactly two log lines.
TEST(HardwareServiceTest, FailedListingIsLoggedOnceUntilAListingSucceeds) {
  LogCapture log;
  Rig rig;
  rig.lister->Fail("no registry");
  ASSERT_TRUE(Eventually([&] { return rig.lister->Calls() >= 5; }));
  EXPECT_EQ(log.Count("Error while polling serial ports: no registry"), 1u);
  rig.lister->Fail(std::nullopt);
  int polls = rig.lister->Calls();
  ASSERT_TRUE(Eventually([&] { return rig.lister->Calls() >= polls + 2; }));
  rig.lister->Fail("no registry");
  polls = rig.lister->Calls();
  ASSERT_TRUE(Eventually([&] { return rig.lister->Calls() >= polls + 4; }));
  EXPECT_EQ(log.Count("Error while polling serial ports: no registry"), 2u);
}

// Only serial boards follow the port list: emptying it disconnects COM3 while the simulated and
// external boards stay connected.
TEST(HardwareServiceTest, VanishedPortDisconnectsOnlySerialBoardsAndReconnectsWhenListedAgain) {
  LogCapture log;
  Rig rig;
  rig.lister->Set({"COM3"});
  rig.service->ConnectSimulated();
  auto external = rig.service->CreateExternalBoard(OneInput(), {}, "", "", "");
  ASSERT_TRUE(external.ok()) << external.Message();
  auto serial = WaitBoard(*rig.service, "COM3");
  auto simulated = WaitBoard(*rig.service, "simulated_1");
  ASSERT_NE(serial, nullptr);
  ASSERT_NE(simulated, nullptr);
  ASSERT_TRUE(Eventually([&] { return serial->Ready() && simulated->Ready() && (*external)->Ready(); }));

  rig.lister->Set({});
  ASSERT_TRUE(log.WaitFor("COM3: disconnected port"));
  ASSERT_TRUE(Eventually([&] { return serial->Disconnected(); }));
  EXPECT_FALSE(serial->Ready());
  // The port is closed by the board's own teardown, which may end after the
  // board reports itself disconnected.
  ASSERT_TRUE(Eventually([&] { return rig.serial.Last()->CloseCalls() >= 1; }));
  // Exactly one close: the port is not closed a second time after the board is disconnected.
  EXPECT_EQ(rig.serial.Last()->CloseCalls(), 1);
  const int polls = rig.lister->Calls();
  // Three more polls with COM3 still unlisted give the service time to disconnect other boards
  // wrongly or to log the disconnection again.
  ASSERT_TRUE(Eventually([&] { return rig.lister->Calls() >= polls + 3; }));
  for (const BoardPtr& b : {simulated, *external}) {
    EXPECT_FALSE(b->Disconnected()) << b->Path();
    EXPECT_TRUE(b->Ready()) << b->Path();
  }
  EXPECT_EQ(log.Count("disconnected port"), 1u);

  rig.lister->Set({"COM3"});
  ASSERT_TRUE(Eventually([&] { return serial->Ready(); }));
  // Listing COM3 again makes a second protocol instead of reusing the closed one.
  EXPECT_EQ(rig.serial.Count(), 2u);  // a fresh protocol for the new connection
  EXPECT_EQ(log.Count("COM3: new device detected, connecting"), 2u);
}

TEST(HardwareServiceTest, SynchronisationRunsTakeOnlyBoardsThatSynchronise) {
  LogCapture log;
  Rig rig;
  rig.service->ConnectSimulated();
  auto external = rig.service->CreateExternalBoard(OneInput(), {}, "", "", "");
  ASSERT_TRUE(external.ok()) << external.Message();
  auto simulated = WaitBoard(*rig.service, "simulated_1");
  ASSERT_TRUE(Eventually([&] { return simulated->Ready(); }));
  // Neither becoming ready asked for a run.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(log.Contains("TIME SYNC"));

  rig.lister->Set({"COM3"});
  ASSERT_TRUE(log.WaitFor("TIME SYNC: Completed on boards: COM3 (master)"));
  auto serial = WaitBoard(*rig.service, "COM3");
  EXPECT_TRUE(Eventually([&] { return serial->Synchronized() && !serial->Synchronizing(); }));
  EXPECT_EQ(log.Count("TIME SYNC: Started on boards: COM3 (master)"), 1u);
  // Boards that do not synchronise report themselves synchronised and take no part in a run, so a
  // run's board list holds only COM3.
  for (const BoardPtr& b : {simulated, *external}) {
    EXPECT_TRUE(b->Synchronized()) << b->Path();  // they do not synchronise
    EXPECT_FALSE(b->Synchronizing()) << b->Path();
    EXPECT_FALSE(b->SynchronisationError().has_value()) << b->Path();
  }

  // A manual request runs again over the same board.
  ASSERT_TRUE(rig.service->SyncTimestamps().ok());
  EXPECT_TRUE(log.Contains("Manual timestamps sync requested"));
  // The count 2 waits for a second completion, the one the manual request started.
  ASSERT_TRUE(log.WaitFor("TIME SYNC: Completed on boards: COM3 (master)", kHangLimit, 2));
}

TEST(HardwareServiceTest, SimulatedBoardsAreNumberedFromOne) {
  Rig rig;
  rig.service->ConnectSimulated();
  rig.service->ConnectSimulated();
  auto first = WaitBoard(*rig.service, "simulated_1");
  auto second = WaitBoard(*rig.service, "simulated_2");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(Eventually([&] { return first->Ready() && second->Ready(); }));
  EXPECT_EQ(rig.service->Boards().size(), 2u);
}

TEST(HardwareServiceTest, ExternalBoardsTakeSamplesFromTheClient) {
  Rig rig;
  // A board with neither inputs nor outputs is refused and leaves the board list unchanged.
  auto empty = rig.service->CreateExternalBoard({}, {}, "", "", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.Message(), "cannot create an empty external board");
  EXPECT_TRUE(rig.service->Boards().empty());

  auto external = rig.service->CreateExternalBoard(OneInput(), {}, "Rig", "R-1", "0042");
  ASSERT_TRUE(external.ok()) << external.Message();
  const BoardPtr& board = *external;
  EXPECT_EQ(board->Path(), "external_1");
  EXPECT_TRUE(board->Ready());
  ASSERT_NE(board->Handshake(), nullptr);
  EXPECT_EQ(board->Handshake()->DisplayName(), "Rig");

  auto sink = std::make_shared<CountingSink>();
  ASSERT_TRUE(board->SetInputListener(protocol::InputID(1), sink).ok());
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(rig.service->WriteExternalSample({"external_1", resources::InputNumber(1)}, now, true, 2.5f).ok());
  EXPECT_EQ(sink->count, 1);
  EXPECT_EQ(sink->last, 2.5f);
  // Input 9 does not exist on the board, so the write is refused instead of being dropped without
  // notice.
  EXPECT_EQ(rig.service->WriteExternalSample({"external_1", resources::InputNumber(9)}, now, true, 1).Message(),
            "invalid input ID");

  rig.lister->Set({"COM3"});
  ASSERT_NE(WaitBoard(*rig.service, "COM3"), nullptr);
  // "external_2" does not exist yet at this point, so writing to an unknown path gets the same
  // refusal as writing to a serial or simulated board.
  for (const char* path : {"COM3", "simulated_1", "external_2"}) {
    EXPECT_EQ(rig.service->WriteExternalSample({path, resources::InputNumber(1)}, now, true, 1).Message(),
              "samples can only be written to external boards")
        << path;
  }

  // A board with only an output is accepted; it takes the next number, external_2.
  auto second = rig.service->CreateExternalBoard(
      {},
      {protocol::NewOutputDefinition(
          protocol::OutputID(1), protocol::InputID(1), protocol::OutputType::ESC,
          {protocol::NewOutputProtocolDefinition(protocol::OutputProtocolType::Unknown, 0, 1, 0.1f, 0)})},
      "", "", "");
  ASSERT_TRUE(second.ok()) << second.Message();
  EXPECT_EQ((*second)->Path(), "external_2");
}

TEST(HardwareServiceTest, ExternalBoardThatIsNotReadyInTimeIsAnErrorAndStays) {
  Rig rig([](ServiceOptions& o) {
    // Initialising takes 3000 ms, far beyond the 100 ms the creating call waits for the board to
    // become ready.
    o.externalDelays = external::Delays{.initialize = 3000ms};
    o.externalReadyTimeout = 100ms;
  });
  auto external = rig.service->CreateExternalBoard(OneInput(), {}, "", "", "");
  ASSERT_FALSE(external.ok());
  EXPECT_EQ(external.Message(), "external_1: the board did not become ready within 100ms");
  // The call gave up before the board was ready; the board goes on connecting
  // and the next one takes the next number.
  auto board = WaitBoard(*rig.service, "external_1");
  ASSERT_NE(board, nullptr);
  EXPECT_FALSE(board->Ready());
  EXPECT_TRUE(Eventually([&] { return board->Ready(); }));
  // Simulated boards are numbered apart from external ones, so this is still simulated_1.
  rig.service->ConnectSimulated();
  EXPECT_NE(WaitBoard(*rig.service, "simulated_1"), nullptr);
}

TEST(HardwareServiceTest, OperationsByPathNameTheMissingBoard) {
  LogCapture log;
  Rig rig;
  // An unknown path gives an error that names the path; Identify words its error in its own way.
  EXPECT_EQ(rig.service->Disconnect("COM9").Message(), "cannot find board: COM9");
  EXPECT_EQ(rig.service->Reset("COM9").Message(), "cannot find board: COM9");
  EXPECT_EQ(rig.service->Identify("COM9").Message(), "cannot find board to identify: COM9");

  rig.lister->Set({"COM3"});
  auto board = WaitBoard(*rig.service, "COM3");
  ASSERT_TRUE(Eventually([&] { return board->Ready(); }));
  ASSERT_TRUE(rig.service->Identify("COM3").ok());
  EXPECT_TRUE(log.Contains("Identify board on COM3"));
  EXPECT_EQ(rig.serial.Last()->IdentifyCalls(), 1);

  // A manually disconnected board whose port is still listed is connected
  // again by the next poll.
  ASSERT_TRUE(Eventually([&] { return board->Synchronized() && !board->Busy(); }));
  ASSERT_TRUE(rig.service->Disconnect("COM3").ok());
  EXPECT_TRUE(log.Contains("Manually disconnecting COM3"));
  EXPECT_TRUE(rig.serial.Last()->CloseCalls() >= 1);
  // COM3 is still listed, so a later poll connects it again; the count 2 waits for that second
  // attempt.
  ASSERT_TRUE(log.WaitFor("COM3: new device detected, connecting", kHangLimit, 2));
  EXPECT_TRUE(Eventually([&] { return board->Ready(); }));
}

TEST(HardwareServiceTest, NewBoardsAreAnnouncedToWhoeverTakesThem) {
  LogCapture log;
  Rig rig([](ServiceOptions& o) { o.announceTimeout = 1000ms; });
  auto created = rig.service->BoardCreated();
  std::vector<std::string> announced;
  // The taker stops after two boards, or as soon as one receive times out, so join() cannot hang
  // if an announcement never comes.
  std::jthread taker([&] {
    while (announced.size() < 2) {
      if (auto b = created.ReceiveFor(thraxel::testing::kHangLimit)) {
        announced.push_back((*b)->Path());
      } else {
        break;
      }
    }
  });
  rig.lister->Set({"COM3"});
  rig.service->ConnectSimulated();
  taker.join();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_NE(std::find(announced.begin(), announced.end(), "COM3"), announced.end());
  EXPECT_NE(std::find(announced.begin(), announced.end(), "simulated_1"), announced.end());
  // With a 1000 ms announce timeout and someone receiving, neither announcement timed out.
  EXPECT_FALSE(log.Contains("Timeout while sending to boardCreated channel."));

  // Nobody takes the next one: it exists, unannounced.
  rig.service->ConnectSimulated();
  EXPECT_TRUE(log.Contains("Timeout while sending to boardCreated channel."));
  EXPECT_NE(WaitBoard(*rig.service, "simulated_2"), nullptr);
}

}  // namespace
}  // namespace thraxel::hardware
