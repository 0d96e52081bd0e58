// The callback form of a watcher (a subscription on the shared scheduler)
// against a thread blocked in Watcher::Next, measured in the same run:
// - callbacks per second through one subscription: a publisher notifies, waits
//   until the follower has run, and notifies again (one wake-up per round);
// - 1000 idle followers: process CPU per second while nothing changes, and the
//   threads they need.
// Prints one figure per line ("name: value unit"); medians over kRepeats.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resources/log.h"
#include "resources/observer/observable.h"
#include "resources/scheduler.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using thraxel::observer::NewObservable;
using thraxel::observer::Observable;
using thraxel::observer::Subscription;
using thraxel::observer::Watcher;

constexpr int kRepeats = 5;
constexpr auto kRoundTime = 1s;
constexpr int kIdleFollowers = 1000;
constexpr auto kIdleTime = 2s;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct PingPongFigures {
  double perSecond;
  double medianRoundUs;  // one notification to the follower's run, typical case
};

// Notifies, waits until the follower has counted the notification, repeats for
// kRoundTime; returns follower runs per second and the median round.
PingPongFigures PingPong(Observable& observable, std::atomic<int64_t>& runs) {
  // The first run (the creation mark) comes by itself.
  while (runs.load() < 1) runs.wait(0);
  const int64_t start = runs.load();
  const Clock::time_point begin = Clock::now();
  const Clock::time_point end = begin + kRoundTime;
  int64_t seen = start;
  std::vector<double> rounds;
  while (Clock::now() < end) {
    const Clock::time_point roundStart = Clock::now();
    observable.Updated();
    int64_t now = runs.load();
    while (now == seen) {
      runs.wait(now);
      now = runs.load();
    }
    seen = now;
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - roundStart).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return {static_cast<double>(seen - start) / seconds, Median(rounds)};
}

PingPongFigures SubscriptionRunsPerSecond() {
  auto observable = NewObservable();
  std::atomic<int64_t> runs{0};
  auto subscription = observable->Subscribe(0, "bench", [&runs] {
    runs.fetch_add(1);
    runs.notify_all();
  });
  const PingPongFigures figures = PingPong(*observable, runs);
  subscription.reset();
  return figures;
}

PingPongFigures NextReturnsPerSecond() {
  auto observable = NewObservable();
  std::atomic<int64_t> runs{0};
  auto watcher = observable->Watch(0, "bench");
  std::atomic<bool> stop{false};
  std::jthread consumer([&] {
    while (true) {
      watcher->Next();
      if (stop.load()) return;
      runs.fetch_add(1);
      runs.notify_all();
    }
  });
  const PingPongFigures figures = PingPong(*observable, runs);
  stop = true;
  watcher->Close();
  return figures;
}

struct Idle {
  double cpuMsPerSecond;
  std::size_t threads;
};

// kIdleFollowers followers at rate 10 of observables that do not change, after
// their first runs: CPU while idle, and the threads added.
Idle IdleSubscriptions() {
  const std::size_t before = ThreadCount();
  std::vector<std::shared_ptr<Observable>> observables;
  std::vector<std::unique_ptr<Subscription>> subscriptions;
  std::atomic<int> first{0};
  for (int i = 0; i < kIdleFollowers; ++i) {
    observables.push_back(NewObservable());
    subscriptions.push_back(observables.back()->Subscribe(10, "idle", [&first] { first.fetch_add(1); }));
  }
  while (first.load() < kIdleFollowers) std::this_thread::sleep_for(10ms);
  const std::size_t threads = ThreadCount() - before;
  const double cpu0 = ProcessCpuSeconds();
  std::this_thread::sleep_for(kIdleTime);
  const double cpu = ProcessCpuSeconds() - cpu0;
  subscriptions.clear();
  return {cpu * 1000.0 / std::chrono::duration<double>(kIdleTime).count(), threads};
}

Idle IdleNextThreads() {
  const std::size_t before = ThreadCount();
  std::vector<std::shared_ptr<Observable>> observables;
  std::vector<std::shared_ptr<Watcher>> watchers;
  std::vector<std::jthread> consumers;
  std::atomic<int> first{0};
  std::atomic<bool> stop{false};
  for (int i = 0; i < kIdleFollowers; ++i) {
    observables.push_back(NewObservable());
    auto watcher = observables.back()->Watch(10, "idle");
    watchers.push_back(watcher);
    consumers.emplace_back([watcher, &first, &stop] {
      watcher->Next();
      first.fetch_add(1);
      while (!stop.load()) watcher->Next();
    });
  }
  while (first.load() < kIdleFollowers) std::this_thread::sleep_for(10ms);
  const std::size_t threads = ThreadCount() - before;
  const double cpu0 = ProcessCpuSeconds();
  std::this_thread::sleep_for(kIdleTime);
  const double cpu = ProcessCpuSeconds() - cpu0;
  stop = true;
  for (auto& w : watchers) w->Close();
  consumers.clear();
  return {cpu * 1000.0 / std::chrono::duration<double>(kIdleTime).count(), threads};
}

}  // namespace

int main() {
  // Late-warning lines of the idle baseline are not figures.
  static std::FILE* devNull = std::fopen("/dev/null", "w");
  if (devNull) thraxel::log::RedirectToFile(devNull);
  thraxel::Scheduler::Shared();

  std::vector<double> subscriptionRates, nextRates, subscriptionRounds, nextRounds, subscriptionCpu, nextCpu;
  std::size_t subscriptionThreads = 0, nextThreads = 0;
  for (int i = 0; i < kRepeats; ++i) {
    const PingPongFigures s = SubscriptionRunsPerSecond();
    const PingPongFigures n = NextReturnsPerSecond();
    subscriptionRates.push_back(s.perSecond);
    subscriptionRounds.push_back(s.medianRoundUs);
    nextRates.push_back(n.perSecond);
    nextRounds.push_back(n.medianRoundUs);
  }
  for (int i = 0; i < 3; ++i) {
    const Idle s = IdleSubscriptions();
    const Idle n = IdleNextThreads();
    subscriptionCpu.push_back(s.cpuMsPerSecond);
    nextCpu.push_back(n.cpuMsPerSecond);
    subscriptionThreads = s.threads;
    nextThreads = n.threads;
  }
  const double subRate = Median(subscriptionRates);
  const double nextRate = Median(nextRates);
  std::printf("subscription_callbacks_per_second: %.0f 1/s\n", subRate);
  std::printf("baseline_next_thread_returns_per_second: %.0f 1/s\n", nextRate);
  std::printf("subscription_to_next_ratio: %.3f x\n", subRate / nextRate);
  std::printf("subscription_median_round: %.1f us\n", Median(subscriptionRounds));
  std::printf("baseline_next_thread_median_round: %.1f us\n", Median(nextRounds));
  std::printf("idle_1000_subscriptions_cpu: %.3f ms/s\n", Median(subscriptionCpu));
  std::printf("baseline_idle_1000_next_threads_cpu: %.3f ms/s\n", Median(nextCpu));
  std::printf("idle_1000_subscriptions_threads_added: %zu threads\n", subscriptionThreads);
  std::printf("baseline_idle_1000_next_threads_added: %zu threads\n", nextThreads);
  return 0;
}
