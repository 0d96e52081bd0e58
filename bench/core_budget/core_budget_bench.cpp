// CPU and thread budget of the whole Core: the built thraxel-core with two
// emulated gen2 boards streaming at their default rate and two simulated
// boards. Measured twice over a window: with no client watching (a heartbeat
// only), then with one client holding every watch stream and asking for
// samples every 100 ms. Prints the Core's share of one core and its threads.
//
//   bench_core_budget [window seconds]     (default 20)
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_process.h"
#include "tools/gen2-board-emulator/emulator.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using namespace thraxel::bench;
using Steady = std::chrono::steady_clock;

struct Figures {
  double cpuPercent;
  int threadsMax;
};

Figures Measure(pid_t pid, std::chrono::seconds window) {
  const double cpu0 = ProcessCpuSeconds(pid);
  const auto t0 = Steady::now();
  int threads = ProcessThreads(pid);
  while (Steady::now() - t0 < window) {
    std::this_thread::sleep_for(250ms);
    threads = std::max(threads, ProcessThreads(pid));
  }
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  return {100.0 * (ProcessCpuSeconds(pid) - cpu0) / wall, threads};
}

}  // namespace

int main(int argc, char** argv) {
  const auto window = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
  std::vector<std::unique_ptr<thraxel::emulator::Emulator>> emulators;
  const std::string ports =
      StartEmulators(2, 0x00E40001, thraxel::emulator::DefaultBoardConfig().sampleRateHz, emulators);
  if (ports.empty()) return 1;
  auto process = thraxel::bench::CoreProcess::Start(ports);
  if (!process) return 1;
  auto* stub = &process->Stub();
  const pid_t pid = process->Pid();

  for (int i = 0; i < 2; ++i) {
    pb::CreateSimulatedBoardResponse r;
    if (!Call([&](grpc::ClientContext* c) { return stub->CreateSimulatedBoard(c, {}, &r); })) {
      std::fprintf(stderr, "could not create a simulated board\n");
      return 1;
    }
  }
  // Every board ready, the emulated ones synchronised and streaming.
  const auto until = Steady::now() + 60s;
  bool ready = false;
  while (!ready && Steady::now() < until) {
    pb::ListBoardsResponse boards;
    if (Call([&](grpc::ClientContext* c) { return stub->ListBoards(c, {}, &boards); })) {
      int n = 0;
      for (const auto& b : boards.boards()) n += b.ready() ? 1 : 0;
      ready = n == 4 && CountText(process->Log(), "data streaming started") >= 2;
    }
    if (!ready) std::this_thread::sleep_for(200ms);
  }
  if (!ready) {
    std::fprintf(stderr, "the four boards did not come up:\n%s\n", process->Log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(3s);  // start-up work settles

  const Figures idle = Measure(pid, window);
  const std::string idleThreads = ProcessThreadNames(pid);
  long messages = 0, groups = 0;
  Figures watched{};
  std::string watchedThreads;
  {
    WatchEverything watcher(*stub);
    std::this_thread::sleep_for(2s);
    watched = Measure(pid, window);
    messages = watcher.Messages();
    groups = watcher.SampleGroups();
    watchedThreads = ProcessThreadNames(pid);
  }
  std::printf("core_budget_window: %lld s\n", static_cast<long long>(window.count()));
  std::printf("core_budget_no_client_cpu: %.2f %% of a core (goal <= 5)\n", idle.cpuPercent);
  std::printf("core_budget_no_client_threads: %d (goal <= 40)\n", idle.threadsMax);
  std::printf("core_budget_watched_cpu: %.2f %% of a core (goal <= 8)\n", watched.cpuPercent);
  std::printf("core_budget_watched_threads: %d (goal <= 48)\n", watched.threadsMax);
  std::printf("core_budget_no_client_thread_names: %s\n", idleThreads.c_str());
  std::printf("core_budget_watched_thread_names: %s\n", watchedThreads.c_str());
  std::printf("core_budget_watched_messages: %ld\n", messages);
  std::printf("core_budget_watched_sample_groups: %ld\n", groups);
  return 0;
}
