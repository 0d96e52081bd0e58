// WatchSamples under many clients: the built thraxel-core with 2 emulated gen2
// boards and 2 simulated boards; 20 clients each hold a WatchSamples stream and
// ask every 100 ms. Prints the Core's share of one core over the window, the
// signals present, and the time from a request to its answer (p50, p99, max).
//
//   bench_watch_samples [window seconds] [clients]     (default 20, 20)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_process.h"

namespace {

using namespace std::chrono_literals;
using namespace thraxel::bench;
using Steady = std::chrono::steady_clock;

}  // namespace

// Exits with 1 if the emulators or the Core fail to start, if either simulated board cannot be
// created, or if any stream failed while the window was still running. Otherwise it exits with 0.
int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and std::max then raises that to 1. A bad argument
  // therefore means a one-second window or a single client, never zero.
  const auto window = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::vector<std::unique_ptr<thraxel::emulator::Emulator>> emulators;
  const std::string ports =
      StartEmulators(2, 0x00E40201, thraxel::emulator::DefaultBoardConfig().sampleRateHz, emulators);
  if (ports.empty()) return 1;
  auto process = CoreProcess::Start(ports);
  if (!process) return 1;
  pb::Thraxel::Stub& stub = process->Stub();
  for (int i = 0; i < 2; ++i) {
    pb::CreateSimulatedBoardResponse r;
    if (!Call([&](grpc::ClientContext* c) { return stub.CreateSimulatedBoard(c, {}, &r); })) return 1;
  }
  // Waits at most 60 seconds for two "data streaming started" lines in the Core's log. The loop
  // ends at the deadline whether or not both lines have appeared.
  const auto until = Steady::now() + 60s;
  while (CountText(process->Log(), "data streaming started") < 2 && Steady::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(3s);  // every board streaming, start-up work settled

  std::mutex mutex;
  std::vector<double> latenciesMs;
  std::set<std::string> signals;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> threads;
  // The contexts live outside the threads so that the main thread can cancel them. Cancelling ends
  // a Read that is blocked inside a client's loop.
  for (int i = 0; i < clients; ++i) contexts.push_back(std::make_unique<grpc::ClientContext>());
  // The CPU baseline is taken before any thread opens its stream, so stream set-up counts inside
  // the measured window.
  const double cpu0 = ProcessCpuSeconds(process->Pid());
  const auto t0 = Steady::now();
  for (int i = 0; i < clients; ++i) {
    // Each thread captures its own context pointer by value. The mutex, the result containers, the
    // stop flag and the stub are shared by reference.
    threads.emplace_back([&, context = contexts[static_cast<size_t>(i)].get()] {
      auto stream = stub.WatchSamples(context);
      pb::WatchSamplesResponse response;
      while (!stop) {
        const auto asked = Steady::now();
        // Each round sends one request and waits for one answer, so the latency covers both the
        // write and the read. A failure that happens after stop is set is the cancellation itself,
        // so it is not counted.
        if (!stream->Write(pb::WatchSamplesRequest()) || !stream->Read(&response)) {
          if (!stop) ++failures;
          return;
        }
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - asked).count();
        {
          std::lock_guard lock(mutex);
          latenciesMs.push_back(ms);
          for (const auto& group : response.sample_groups()) {
            for (const auto& sample : group.samples()) signals.insert(sample.signal_name());
          }
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  std::this_thread::sleep_for(window);
  // The share of one core is the Core's CPU seconds over the wall-clock seconds, measured before
  // teardown starts. For example, 1.5 s of CPU over 20 s gives 7.5.
  const double cpu =
      100.0 * (ProcessCpuSeconds(process->Pid()) - cpu0) / std::chrono::duration<double>(Steady::now() - t0).count();
  stop = true;
  for (auto& c : contexts) c->TryCancel();
  for (auto& t : threads) t.join();

  // The sort runs after every thread has joined, so no lock is needed.
  std::sort(latenciesMs.begin(), latenciesMs.end());
  // The quantile index is floor(q * n), capped at n - 1. With 200 answers, p99 reads index 198 and
  // p50 reads index 100. With no answers the result is NaN.
  auto at = [&](double q) {
    if (latenciesMs.empty()) return std::nan("");
    return latenciesMs[std::min(latenciesMs.size() - 1,
                                static_cast<size_t>(q * static_cast<double>(latenciesMs.size())))];
  };
  std::printf("watch_samples_clients: %d\n", clients);
  std::printf("watch_samples_signals: %zu\n", signals.size());
  std::printf("watch_samples_answers: %zu\n", latenciesMs.size());
  std::printf("watch_samples_core_cpu: %.2f %% of a core (goal < 10)\n", cpu);
  std::printf("watch_samples_latency_p50: %.2f ms\n", at(0.5));
  std::printf("watch_samples_latency_p99: %.2f ms (goal < 5)\n", at(0.99));
  std::printf("watch_samples_latency_max: %.2f ms\n", latenciesMs.empty() ? std::nan("") : latenciesMs.back());
  std::printf("watch_samples_stream_failures: %d\n", failures.load());
  return failures == 0 ? 0 : 1;
}
