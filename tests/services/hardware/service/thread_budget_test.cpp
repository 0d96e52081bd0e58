// Thread budget of the hardware service: a connected, synchronised, streaming
// gen2 board keeps at most four threads (port reader and writer, run loop,
// sample task); simulated and external boards and every follower of a board
// keep none.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"
#include "resources/scheduler.h"
#include "service_fixture.h"
#include "services/hardware/protocol/definitions.h"
#include "services/hardware/service.h"

namespace thraxel::hardware {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeLister;
using testing::LinkFolder;
using testing::StartBoard;
using testing::TimedSink;
using testing::WaitBoard;

constexpr std::size_t kThreadsPerGen2Board = 4;
// The service's own: port polling and the synchronisation task.
constexpr std::size_t kServiceThreads = 2;

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(HardwareThreadBudgetTest, Gen2BoardsKeepAtMostFourThreadsOthersAndFollowersNone) {
  // The process-wide threads exist before the count: the scheduler's and the
  // lock supervisor's.
  Scheduler::Shared();
  MonitoredMutex warm;
  LinkFolder links;
  const std::vector<std::string> ports = {links.Link("first"), links.Link("second")};
  std::vector<std::unique_ptr<emulator::Emulator>> emulators;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    emulators.push_back(StartBoard(ports[i], 0, 0x00E40001 + static_cast<uint32_t>(i)));
    ASSERT_NE(emulators.back(), nullptr);
  }
  const std::size_t before = ThreadCount();  // with the emulators' own threads

  auto lister = std::make_shared<FakeLister>();
  lister->Set(ports);
  ServiceOptions options;
  options.ports = lister;
  options.factories = testing::FastGen2Factories();
  options.pollPeriod = 100ms;
  auto service = NewService(options);
  service->ConnectSimulated();
  service->ConnectSimulated();
  auto external = service->CreateExternalBoard(
      {protocol::NewInputDefinition(protocol::InputID(1), protocol::InputType::ForceFZ, -10, 10)}, {}, "", "", "");
  ASSERT_TRUE(external.ok()) << external.Message();

  std::vector<BoardPtr> gen2Boards;
  std::vector<std::shared_ptr<TimedSink>> sinks;
  for (const std::string& port : ports) {
    BoardPtr b = WaitBoard(*service, port);
    ASSERT_NE(b, nullptr) << port;
    ASSERT_TRUE(Eventually([&] { return b->Ready() && b->Synchronized(); })) << port;
    auto sink = std::make_shared<TimedSink>();
    ASSERT_TRUE(b->SetInputListener(protocol::InputID(1), sink).ok());
    gen2Boards.push_back(b);
    sinks.push_back(sink);
  }
  for (const char* path : {"simulated_1", "simulated_2"}) {
    BoardPtr b = WaitBoard(*service, path);
    ASSERT_NE(b, nullptr) << path;
    ASSERT_TRUE(Eventually([&] { return b->Ready(); })) << path;
  }
  for (const auto& sink : sinks) {
    ASSERT_TRUE(Eventually([&] { return sink->Count() > 10; })) << "a gen2 board does not stream";
  }

  const std::size_t budget = before + kServiceThreads + kThreadsPerGen2Board * ports.size();
  // Short tasks (connecting, the synchronisation run's commands) end by
  // themselves; what stays is long-lived.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= budget; })) << ThreadCount() << " threads, budget " << budget;

  // A hundred followers of the boards add no thread.
  const std::size_t settled = ThreadCount();
  std::atomic<int> runs{0};
  std::vector<std::unique_ptr<observer::Subscription>> followers;
  for (int i = 0; i < 100; ++i) {
    for (const BoardPtr& b : service->Boards()) {
      followers.push_back(b->Watch()->Subscribe([&runs] { runs.fetch_add(1); }));
    }
  }
  const int expected = static_cast<int>(followers.size());
  ASSERT_TRUE(Eventually([&] { return runs.load() >= expected; }));
  EXPECT_LE(ThreadCount(), settled);
  followers.clear();
}

}  // namespace
}  // namespace thraxel::hardware
