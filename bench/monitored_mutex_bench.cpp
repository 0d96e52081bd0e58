// Uncontended Lock+Unlock of a MonitoredMutex against a plain std::mutex.
#include <benchmark/benchmark.h>

#include <mutex>

#include "resources/monitored_mutex.h"

namespace {

// The Core is always multi-threaded; creating a monitored mutex starts the lock
// supervisor, so the plain mutex is measured in the same conditions.
thraxel::MonitoredMutex processIsMultiThreaded;

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_MonitoredMutexLockUnlock(benchmark::State& state) {
  thraxel::MonitoredMutex m;
  for (auto _ : state) {
    m.Lock();
    m.Unlock();
  }
}
BENCHMARK(BM_MonitoredMutexLockUnlock);

void BM_MonitoredLockGuard(benchmark::State& state) {
  thraxel::MonitoredMutex m;
  for (auto _ : state) {
    thraxel::MonitoredLock guard(m);
  }
}
BENCHMARK(BM_MonitoredLockGuard);

// Many tasks taking the same lock: the supervisor must not add contention.
void BM_MonitoredMutexContended(benchmark::State& state) {
  static thraxel::MonitoredMutex m;
  for (auto _ : state) {
    m.Lock();
    m.Unlock();
  }
}
BENCHMARK(BM_MonitoredMutexContended)->Threads(2);

void BM_StdMutexContended(benchmark::State& state) {
  static std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_StdMutexContended)->Threads(2);

}  // namespace
