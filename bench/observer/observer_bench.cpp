// Cost of Observable::Updated for a publisher that changes faster than its
// consumers (the hot path: a signal calls Updated on every sample).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "resources/log.h"
#include "resources/observer/observable.h"

namespace {

// Watchers left pending on purpose are warned about once a second; keep the
// figures readable.
const bool kQuietLog = [] {
  static std::FILE* devNull = std::fopen("/dev/null", "w");
  if (devNull) thraxel::log::RedirectToFile(devNull);
  return true;
}();

using thraxel::observer::NewObservable;
using thraxel::observer::Watcher;

// Watchers with an update pending: every further Updated is merged.
void BM_UpdatedPending(benchmark::State& state) {
  auto observable = NewObservable();
  std::vector<std::shared_ptr<Watcher>> watchers;
  for (int i = 0; i < state.range(0); ++i) watchers.push_back(observable->Watch(0, "bench"));
  for (auto _ : state) observable->Updated();
  for (auto& w : watchers) w->Close();
  state.counters["watchers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UpdatedPending)->Arg(1)->Arg(10)->Arg(100);

// The same with live consumers at 10 passes a second, as the system's watchers
// run: now and then an Updated releases a consumer or makes a new mark.
void BM_UpdatedWithConsumers(benchmark::State& state) {
  auto observable = NewObservable();
  std::vector<std::shared_ptr<Watcher>> watchers;
  std::vector<std::jthread> consumers;
  std::atomic<bool> stop{false};
  for (int i = 0; i < state.range(0); ++i) {
    auto w = observable->Watch(10, "bench");
    watchers.push_back(w);
    consumers.emplace_back([w, &stop] {
      while (!stop) w->Next();
    });
  }
  for (auto _ : state) observable->Updated();
  stop = true;
  for (auto& w : watchers) w->Close();
  state.counters["watchers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UpdatedWithConsumers)->Arg(1)->Arg(10)->Arg(100);

// A consumer that keeps up: each Updated makes a dirty mark (arming its 1 s
// deadline on the scheduler) and each Next consumes it (cancelling the deadline).
void BM_MarkAndConsume(benchmark::State& state) {
  auto observable = NewObservable();
  auto watcher = observable->Watch(0, "bench");
  watcher->Next();
  for (auto _ : state) {
    observable->Updated();
    watcher->Next();
  }
  watcher->Close();
}
BENCHMARK(BM_MarkAndConsume);

}  // namespace
