// Delivery latency of Watch::Submit to listeners whose consumers read promptly:
// from the Submit call until the last listener has taken the value.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "managers/core/watcher/watch.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each listener's reader thread blocks on its stream. The value submitted is the send time itself,
// so each reader adds its own delivery latency, while the loop below times Submit until every
// listener has taken the value.
void BM_SubmitToListeners(benchmark::State& state) {
  const int listenerCount = static_cast<int>(state.range(0));
  auto watch = thraxel::watcher::NewWatch<int64_t>();
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> latencySumNs{0};
  std::vector<std::shared_ptr<thraxel::watcher::Listener<int64_t>>> listeners;
  std::vector<std::jthread> readers;
  for (int i = 0; i < listenerCount; ++i) {
    auto listener = watch->NewListener({}, "bench");
    listeners.push_back(listener);
    readers.emplace_back([listener, &received, &latencySumNs] {
      while (std::optional<int64_t> sentNs = listener->Stream().Receive()) {
        latencySumNs += Clock::now().time_since_epoch().count() - *sentNs;
        received.fetch_add(1);
        received.notify_all();
      }
    });
  }

  int64_t target = 0;
  for (auto _ : state) {
    // Receipts accumulate across iterations, so the target does too: with 10 listeners the third
    // iteration waits for 30.
    target += listenerCount;
    Clock::time_point start = Clock::now();
    watch->Submit(start.time_since_epoch().count());
    // wait returns once received differs from now, and the reload before each wait means a notify
    // that came first is not missed.
    for (int64_t now = received.load(); now < target; now = received.load()) received.wait(now);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Listeners are closed before the readers are cleared, because clearing joins each jthread and a
  // reader leaves its loop only when Receive returns no value.
  for (auto& l : listeners) l->Close();
  readers.clear();
  state.counters["listeners"] = listenerCount;
  state.counters["mean_per_listener_us"] =
      static_cast<double>(latencySumNs.load()) / 1000.0 / static_cast<double>(received.load());
}
BENCHMARK(BM_SubmitToListeners)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
