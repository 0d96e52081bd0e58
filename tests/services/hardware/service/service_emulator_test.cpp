// The hardware service against emulated gen2 boards on pseudo-terminals: the
// whole road from a listed port to a synchronised, streaming board.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "services/hardware/service.h"
#include "services/hardware/system_ports.h"
#include "support/log_capture.h"

namespace thraxel::hardware {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeLister;
using testing::LinkFolder;
using testing::StartBoard;
using testing::TimedSink;
using testing::WaitBoard;
using thraxel::testing::LogCapture;
using Steady = std::chrono::steady_clock;

constexpr const char* kSyncHint = ". If using multiple sync hubs, ensure the sync cables are correctly connected.";

ServiceOptions Options(std::shared_ptr<serial::PortLister> ports) {
  ServiceOptions o;
  o.ports = std::move(ports);
  o.factories = testing::FastGen2Factories();
  o.pollPeriod = 100ms;
  return o;
}

// The run's pauses shortened: these tests are about what a run does.
ServiceOptions QuickRuns(std::shared_ptr<serial::PortLister> ports) {
  ServiceOptions o = Options(std::move(ports));
  o.syncDelay = 200ms;
  o.syncStartPause = 100ms;
  return o;
}

// Also more than the protocol's 100 ms for each answer (and 1 s for a list),
// for tests that are not about those limits: on a loaded machine a heartbeat
// or one of a flash's 184 answers in a row may come later.
ServiceOptions PatientAnswers(std::shared_ptr<serial::PortLister> ports) {
  ServiceOptions o = QuickRuns(std::move(ports));
  o.factories.serial = [](const std::string& path) -> Result<protocol::ProtocolPtr> {
    gen2::Gen2Options g = testing::FastGen2();
    g.handler.ackTimeout = 1000ms;
    g.handler.listTimeout = 5000ms;
    return gen2::NewGen2Protocol(path, g);
  };
  return o;
}

bool Streaming(const BoardPtr& b, const std::shared_ptr<TimedSink>& sink) {
  const std::size_t before = sink->Count();
  return Eventually([&] { return sink->Count() > before + 5; }) && b->Ready();
}

TEST(HardwareServiceEmulatorTest, NewPortConnectsOnceAndStreamsAfterTheRunAboutASecondLater) {
  LogCapture log;
  LinkFolder links;
  auto emu = StartBoard(links.Link("board"));
  ASSERT_NE(emu, nullptr);
  // The production listing of extra ports, over a system that lists nothing.
  auto lister = std::shared_ptr<serial::PortLister>(
      NewListerWithExtraPorts(std::make_unique<FakeLister>(), {links.Link("board"), links.Link("missing")}));
  auto service = NewService(Options(lister));

  auto board = WaitBoard(*service, links.Link("board"));
  ASSERT_NE(board, nullptr);
  ASSERT_TRUE(Eventually([&] { return board->Ready(); }));
  const auto ready = Steady::now();
  auto sink = std::make_shared<TimedSink>();
  ASSERT_TRUE(board->SetInputListener(protocol::InputID(1), sink).ok());
  EXPECT_FALSE(board->Synchronized());

  ASSERT_TRUE(log.WaitFor("TIME SYNC: Started on boards: " + links.Link("board") + " (master)"));
  const auto started = Steady::now();
  EXPECT_GE(started - ready, 900ms);
  ASSERT_TRUE(Eventually([&] { return board->Synchronized(); }));
  EXPECT_FALSE(board->SynchronisationError().has_value());
  EXPECT_TRUE(Streaming(board, sink));
  EXPECT_TRUE(emu->BoardState().Streaming());

  EXPECT_EQ(log.Count(links.Link("board") + ": new device detected, connecting"), 1u);
  EXPECT_EQ(service->Boards().size(), 1u);  // the missing path is never listed
}

TEST(HardwareServiceEmulatorTest, VanishedBoardIsDisconnectedAndReconnectsWhenItComesBack) {
  LogCapture log;
  LinkFolder links;
  const std::string path = links.Link("board");
  auto emu = StartBoard(path);
  ASSERT_NE(emu, nullptr);
  auto lister = std::shared_ptr<serial::PortLister>(NewListerWithExtraPorts(std::make_unique<FakeLister>(), {path}));
  auto service = NewService(QuickRuns(lister));
  auto board = WaitBoard(*service, path);
  ASSERT_NE(board, nullptr);
  ASSERT_TRUE(Eventually([&] { return board->Ready(); }));

  emu->Vanish();  // its link goes with it
  ASSERT_TRUE(log.WaitFor(path + ": disconnected port"));
  ASSERT_TRUE(Eventually([&] { return board->Disconnected(); }));
  EXPECT_FALSE(board->Ready());

  ASSERT_TRUE(emu->Return().ok());
  ASSERT_TRUE(Eventually([&] { return board->Ready(); }));
  EXPECT_EQ(log.Count(path + ": new device detected, connecting"), 2u);
  EXPECT_TRUE(Eventually([&] { return board->Synchronized(); }));
}

TEST(HardwareServiceEmulatorTest, FailedFirstMasterIsFollowedByTheNextBoardAsMaster) {
  LogCapture log;
  LinkFolder links;
  const std::string a = links.Link("board_a");
  const std::string b = links.Link("board_b");
  auto emuA = StartBoard(a, 0, 0x00E40001);
  auto emuB = StartBoard(b, 0, 0x00E40002);
  ASSERT_TRUE(emuA && emuB);
  // Boards are tried in the order of their paths.
  emuA->SetSyncOutcome(emulator::SyncOutcome::kFailAsMaster);
  auto lister = std::make_shared<FakeLister>();
  lister->Set({a, b});
  auto service = NewService(QuickRuns(lister));

  ASSERT_TRUE(log.WaitFor("TIME SYNC: Completed on boards: " + b + " (master), " + a));
  EXPECT_EQ(log.Count("TIME SYNC: Started on boards: " + a + " (master), " + b), 1u);
  EXPECT_TRUE(log.Contains(a + " as MASTER:  received SYNC_FAIL\n"));
  for (const std::string& path : {a, b}) {
    auto board = WaitBoard(*service, path);
    ASSERT_NE(board, nullptr);
    EXPECT_TRUE(Eventually([&] { return board->Synchronized() && !board->Synchronizing(); })) << path;
    EXPECT_FALSE(board->SynchronisationError().has_value()) << path;
  }
  EXPECT_TRUE(Eventually([&] { return emuA->BoardState().Streaming() && emuB->BoardState().Streaming(); }));
  EXPECT_EQ(emuB->BoardState().Sync().role, emulator::Board::SyncInfo::Role::kMaster);
  EXPECT_EQ(emuA->BoardState().Sync().role, emulator::Board::SyncInfo::Role::kSlave);
}

// The first master's set-time steps are still waiting for its slow answers
// when the slave's failure ends that attempt: the next attempt's commands to
// that board wait until those steps have ended, so that no two tasks wait for
// the same board's acknowledgements.
TEST(HardwareServiceEmulatorTest, NextMasterAttemptWaitsForThePreviousStepsOfEachBoard) {
  LogCapture log;
  LinkFolder links;
  const std::string a = links.Link("board_a");
  const std::string b = links.Link("board_b");
  auto emuA = StartBoard(a, 0, 0x00E40001);
  auto emuB = StartBoard(b, 0, 0x00E40002);
  ASSERT_TRUE(emuA && emuB);
  // A (tried first, as master) answers its role slowly, within the time limit;
  // B fails at once as a slave (its verdict comes 20 ms after the start).
  emuA->Faults().Add({.command = gen2::msgAppCmdSyncSetMasterDev,
                      .message = gen2::msgAppOk,
                      .action = emulator::FaultAction::kDelay,
                      .delay = 60ms,
                      .count = emulator::AnswerFault::kForever});
  emuB->SetSyncOutcome(emulator::SyncOutcome::kFailAsSlave);
  auto lister = std::make_shared<FakeLister>();
  lister->Set({a, b});
  auto service = NewService(PatientAnswers(lister));

  ASSERT_TRUE(log.WaitFor("TIME SYNC: Completed on boards: " + b + " (master), " + a));
  EXPECT_TRUE(log.Contains(b + " as SLAVE:  received SYNC_FAIL\n"));

  // Board A's synchronisation commands of that run: the first attempt's (all,
  // or up to its role when that answer came too late), then the second
  // attempt's, never interleaved.
  std::vector<uint16_t> sync;
  for (uint16_t code : emuA->ReceivedCommands()) {
    if (code >= gen2::msgAppCmdSyncReset && code <= gen2::msgAppCmdSyncStart) sync.push_back(code);
  }
  const std::vector<uint16_t> second = {gen2::msgAppCmdSyncReset, gen2::msgAppCmdSyncSetSlaveDev,
                                        gen2::msgAppCmdSyncSetTstpOffset, gen2::msgAppCmdSyncStart};
  ASSERT_GE(sync.size(), 2 + second.size());
  const auto secondBegins = sync.end() - static_cast<std::ptrdiff_t>(second.size());
  EXPECT_EQ(std::vector<uint16_t>(secondBegins, sync.end()), second);
  auto firstBegins = secondBegins;
  while (firstBegins != sync.begin() && *(firstBegins - 1) != gen2::msgAppCmdSyncReset) --firstBegins;
  ASSERT_NE(firstBegins, sync.begin());
  const std::vector<uint16_t> first(firstBegins - 1, secondBegins);
  const std::vector<uint16_t> whole = {gen2::msgAppCmdSyncReset, gen2::msgAppCmdSyncSetMasterDev,
                                       gen2::msgAppCmdSyncSetTstpOffset, gen2::msgAppCmdSyncStart};
  const std::vector<uint16_t> cut = {gen2::msgAppCmdSyncReset, gen2::msgAppCmdSyncSetMasterDev};
  EXPECT_TRUE(first == whole || first == cut) << "the first attempt's steps came after the second attempt began";
  for (const std::string& path : {a, b}) {
    auto board = WaitBoard(*service, path);
    ASSERT_NE(board, nullptr);
    EXPECT_TRUE(Eventually([&] { return board->Synchronized() && !board->Synchronizing(); })) << path;
  }
}

TEST(HardwareServiceEmulatorTest, UnacknowledgedSyncStartShowsTheErrorUntilARequestedRunSucceeds) {
  LogCapture log;
  LinkFolder links;
  const std::string path = links.Link("board");
  auto emu = StartBoard(path);
  ASSERT_NE(emu, nullptr);
  emu->Faults().Add({.command = gen2::msgAppCmdSyncStart,
                     .message = gen2::msgAppOk,
                     .action = emulator::FaultAction::kDrop,
                     .count = emulator::AnswerFault::kForever});
  auto lister = std::make_shared<FakeLister>();
  lister->Set({path});
  auto service = NewService(QuickRuns(lister));
  auto board = WaitBoard(*service, path);
  ASSERT_NE(board, nullptr);

  ASSERT_TRUE(Eventually([&] { return board->SynchronisationError().has_value(); }));
  EXPECT_EQ(board->SynchronisationError()->Message(),
            path + " as MASTER:  no ACK from CMD_SYNC_START command\n" + kSyncHint);
  EXPECT_FALSE(board->Synchronized());
  EXPECT_FALSE(board->Synchronizing());
  EXPECT_TRUE(board->Ready());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(emu->BoardState().Streaming());

  emu->Faults().Clear();
  ASSERT_TRUE(service->SyncTimestamps().ok());
  ASSERT_TRUE(Eventually([&] { return board->Synchronized(); }));
  EXPECT_FALSE(board->SynchronisationError().has_value());
  EXPECT_TRUE(Eventually([&] { return emu->BoardState().Streaming(); }));
}

// An Identify waits until the board's port is free, which a parameter clear
// holds for seconds: meanwhile the board, the board list and the external
// boards' samples go on being served.
TEST(HardwareServiceEmulatorTest, IdentifyWaitingForALongParameterClearHoldsNothingUp) {
  LogCapture log;
  LinkFolder links;
  const std::string path = links.Link("board");
  emulator::BoardConfig config = emulator::DefaultBoardConfig();
  config.clearParamsTime = 3s;
  auto started = emulator::Emulator::Start(config, {.device = "", .link = path});
  ASSERT_TRUE(started.ok()) << started.Message();
  auto emu = std::move(started).value();
  auto lister = std::make_shared<FakeLister>();
  lister->Set({path});
  auto service = NewService(PatientAnswers(lister));
  auto board = WaitBoard(*service, path);
  ASSERT_NE(board, nullptr);
  // The synchronisation run after the board became ready is over.
  ASSERT_TRUE(Eventually([&] { return board->Synchronized() && !board->Synchronizing(); }));
  auto external = service->CreateExternalBoard(
      {protocol::NewInputDefinition(protocol::InputID(1), protocol::InputType::ForceFZ, -10, 10)}, {}, "", "", "");
  ASSERT_TRUE(external.ok()) << external.Message();
  auto sink = std::make_shared<TimedSink>();
  ASSERT_TRUE((*external)->SetInputListener(protocol::InputID(1), sink).ok());

  std::atomic<bool> cleared{false};
  std::jthread clearing([&] {
    EXPECT_TRUE(board->ClearBoardParameters().ok());
    cleared = true;
  });
  ASSERT_TRUE(log.WaitFor("Clear parameters from firmware:"));  // the clear holds the port
  std::jthread identifying([&] { EXPECT_TRUE(service->Identify(path).ok()); });
  ASSERT_TRUE(log.WaitFor("Identify board on " + path));

  EXPECT_TRUE(board->Ready());
  EXPECT_NE(board->Handshake(), nullptr);
  EXPECT_FALSE(board->Busy());
  EXPECT_EQ(service->Boards().size(), 2u);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  EXPECT_TRUE(service->WriteExternalSample({(*external)->Path(), resources::InputNumber(1)}, now, true, 1.5f).ok());
  EXPECT_EQ(sink->Count(), 1u);
  EXPECT_FALSE(cleared.load());  // all of the above came while the clear went on

  clearing.join();
  identifying.join();
  EXPECT_TRUE(cleared.load());
  EXPECT_TRUE(Eventually([&] { return emu->BoardState().IdentifyCount() == 1; }));
}

// A board with an old main program cannot be put into service until it is
// flashed with the built-in image; it then comes back by itself, is
// synchronised and streams.
TEST(HardwareServiceEmulatorTest, ABoardWithAnOldFirmwareIsFlashedBackIntoService) {
  LogCapture log;
  LinkFolder links;
  const std::string path = links.Link("board");
  emulator::BoardConfig config = emulator::DefaultBoardConfig();
  config.firmware = {1, 0, 1};
  config.flashedFirmware = {1, 0, 0};
  auto started = emulator::Emulator::Start(config, {.device = "", .link = path});
  ASSERT_TRUE(started.ok()) << started.Message();
  auto emu = std::move(started).value();
  auto lister = std::make_shared<FakeLister>();
  lister->Set({path});
  auto service = NewService(PatientAnswers(lister));
  auto board = WaitBoard(*service, path);
  ASSERT_NE(board, nullptr);
  ASSERT_TRUE(Eventually([&] { return board->ConnectionError() == "firmware update required"; }));
  ASSERT_NE(board->Handshake(), nullptr);
  EXPECT_EQ(board->Handshake()->FirmwareVersion(), "1.0.1");

  ASSERT_TRUE(board->FlashFirmware("", hardware::FlashProtocol::Current).ok());
  EXPECT_TRUE(board->FirmwareFlashing());
  ASSERT_TRUE(Eventually([&] { return board->Ready(); }));
  EXPECT_EQ(board->FirmwareFlashError(), "");
  EXPECT_EQ(board->Handshake()->FirmwareVersion(), "1.0.0");
  EXPECT_EQ(emu->BoardState().FirmwareVersion(), (emulator::Version{1, 0, 0}));
  auto sink = std::make_shared<TimedSink>();
  ASSERT_TRUE(board->SetInputListener(protocol::InputID(1), sink).ok());
  ASSERT_TRUE(Eventually([&] { return board->Synchronized(); }));
  EXPECT_TRUE(Streaming(board, sink));
  EXPECT_TRUE(log.Contains("Done flashing firmware"));
  EXPECT_TRUE(log.Contains("Flashing finished without error"));
}

TEST(HardwareServiceEmulatorTest, FurtherBoardRunsAgainOverAllBoardsWhichThenShareOneTimeBase) {
  LogCapture log;
  LinkFolder links;
  const std::vector<std::string> paths = {links.Link("board_a"), links.Link("board_b"), links.Link("board_c")};
  // Clocks tens of seconds apart until they are synchronised.
  const std::vector<int64_t> offsets = {70'000'000, -40'000'000, 20'000'000};
  std::vector<std::unique_ptr<emulator::Emulator>> emus;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    emus.push_back(StartBoard(paths[i], offsets[i], 0x00E40001 + static_cast<uint32_t>(i)));
    ASSERT_NE(emus.back(), nullptr);
  }
  auto lister = std::make_shared<FakeLister>();
  lister->Set({paths[0], paths[1]});
  auto service = NewService(QuickRuns(lister));

  std::vector<BoardPtr> boards;
  std::vector<std::shared_ptr<TimedSink>> sinks;
  auto follow = [&](const std::string& path) {
    auto board = WaitBoard(*service, path);
    ASSERT_NE(board, nullptr);
    auto sink = std::make_shared<TimedSink>();
    ASSERT_TRUE(Eventually([&] { return board->Ready(); }));
    ASSERT_TRUE(board->SetInputListener(protocol::InputID(1), sink).ok());
    boards.push_back(board);
    sinks.push_back(sink);
  };
  follow(paths[0]);
  follow(paths[1]);
  ASSERT_EQ(boards.size(), 2u);
  const std::string firstRun = paths[0] + " (master), " + paths[1];
  ASSERT_TRUE(log.WaitFor("TIME SYNC: Completed on boards: " + firstRun));
  ASSERT_TRUE(Streaming(boards[0], sinks[0]));
  ASSERT_TRUE(Streaming(boards[1], sinks[1]));

  lister->Add(paths[2]);
  follow(paths[2]);
  ASSERT_EQ(boards.size(), 3u);
  const std::string secondRun = paths[0] + " (master), " + paths[1] + ", " + paths[2];
  ASSERT_TRUE(log.WaitFor("TIME SYNC: Completed on boards: " + secondRun));
  EXPECT_EQ(log.Count("TIME SYNC: Started on boards: "), 2u);
  for (std::size_t i = 0; i < boards.size(); ++i) {
    EXPECT_TRUE(Eventually([&] { return boards[i]->Synchronized(); })) << paths[i];
    ASSERT_TRUE(Streaming(boards[i], sinks[i])) << paths[i];
  }

  // Each board's latest sample was measured shortly before it arrived, on the
  // PC's clock: all three on one time base, not the tens of seconds apart they
  // started at. The bound is far from those offsets, and far beyond what a
  // loaded machine adds to a sample's way or to a synchronisation's error.
  for (std::size_t i = 0; i < boards.size(); ++i) {
    const auto last = sinks[i]->Last();
    ASSERT_TRUE(last.has_value());
    const auto lag = last->arrived - last->time;
    EXPECT_GT(lag, -10s) << paths[i];
    EXPECT_LT(lag, 10s) << paths[i];
  }
}

}  // namespace
}  // namespace thraxel::hardware
