// Signal::Write on the hot path, and samples of many signals flowing through
// the signal service to a service-wide listener.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "resources/filters/low_pass_filter.h"
#include "services/signal/service.h"
#include "services/signal/signal_impl.h"

namespace {

using namespace std::chrono_literals;
using thraxel::resources::FilteredSample;
using thraxel::resources::TimePoint;
using thraxel::signal::ListenerBuffer;
using thraxel::signal::SignalImpl;

const TimePoint kStart = TimePoint(std::chrono::seconds(1700000000));
constexpr int kDrainEvery = 4096;

std::unique_ptr<thraxel::filters::LowPassFilter> FilterAt(float hz) {
  auto filter = thraxel::filters::NewLowPassFilter();
  (void)filter->SetCutoffFrequency(hz);
  return filter;
}

// Baseline: what one append to a locked buffer costs.
void BM_BaselineMutexAndAppend(benchmark::State& state) {
  std::mutex m;
  std::vector<FilteredSample> buffer, batch;
  int64_t i = 0;
  for (auto _ : state) {
    {
      std::lock_guard g(m);
      buffer.push_back(FilteredSample(thraxel::resources::Sample(1, kStart + std::chrono::nanoseconds(i), true, 1), 1));
    }
    if (++i % kDrainEvery == 0) {
      batch.clear();
      std::lock_guard g(m);
      batch.swap(buffer);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineMutexAndAppend);

// Write with `listeners` listeners, drained the way a reader does (whole
// batches swapped out). Regular steps: 1 kHz timestamps; irregular steps make
// the filter compute its factor for every sample.
void RunWrite(benchmark::State& state, bool filtered, int listeners, bool irregular) {
  SignalImpl signal(1, false, filtered ? FilterAt(1) : nullptr);
  signal.SetSystemLimits(-1e9f, 1e9f);
  std::vector<std::shared_ptr<ListenerBuffer>> buffers;
  for (int l = 0; l < listeners; ++l) buffers.push_back(signal.AddListener());
  std::vector<FilteredSample> batch;
  int64_t i = 0;
  TimePoint t = kStart;
  for (auto _ : state) {
    t += irregular ? std::chrono::nanoseconds(1000000 + (i & 255)) : std::chrono::nanoseconds(1000000);
    signal.Write(t, true, static_cast<float>(i & 1023));
    if (++i % kDrainEvery == 0) {
      for (auto& b : buffers) b->ReadInto(batch);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteFilteredOneListener(benchmark::State& state) { RunWrite(state, true, 1, false); }
BENCHMARK(BM_WriteFilteredOneListener);

void BM_WriteFilteredOneListenerIrregularSteps(benchmark::State& state) { RunWrite(state, true, 1, true); }
BENCHMARK(BM_WriteFilteredOneListenerIrregularSteps);

void BM_WriteUnfilteredNoListener(benchmark::State& state) { RunWrite(state, false, 0, false); }
BENCHMARK(BM_WriteUnfilteredNoListener);

// A service signal as the Core uses it: filtered, the service's forwarder plus
// one reader of its own.
void BM_WriteFilteredTwoListeners(benchmark::State& state) { RunWrite(state, true, 2, false); }
BENCHMARK(BM_WriteFilteredTwoListeners);

double ProcessCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

double ThreadCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

// 100 filtered signals written at 1 kHz each (one producer task, like a board
// with many inputs), read by a service-wide listener every 10 ms. Checks that
// every sample arrives, each signal's in order, and reports the CPU used by the
// whole process as a share of one core (the producer's own sleeping loop
// included, and shown on its own).
void BM_EndToEndHundredSignalsAtOneKilohertz(benchmark::State& state) {
  constexpr int kSignals = 100;
  constexpr auto kDuration = 5s;
  for (auto _ : state) {
    auto service = thraxel::signal::NewService();
    (void)service->SetLowPassFilterCutoffFrequency(1);
    auto listener = service->Listen();
    std::vector<std::shared_ptr<thraxel::signal::Signal>> signals;
    for (int i = 0; i < kSignals; ++i) signals.push_back(service->NewSignal(false, true));
    std::this_thread::sleep_for(300ms);  // let creation settle

    std::atomic<bool> writing{true};
    std::unordered_map<thraxel::resources::SignalID, TimePoint> last;
    std::unordered_map<thraxel::resources::SignalID, int64_t> received;
    int64_t outOfOrder = 0;
    auto consume = [&](const std::vector<FilteredSample>& batch) {
      for (const auto& s : batch) {
        auto [it, fresh] = last.try_emplace(s.SignalID(), s.Timestamp());
        if (!fresh) {
          if (s.Timestamp() <= it->second) ++outOfOrder;
          it->second = s.Timestamp();
        }
        ++received[s.SignalID()];
      }
    };
    double readerCpu = 0, writerCpu = 0;
    int64_t written = 0;

    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::jthread reader([&] {
      const double c0 = ThreadCpuSeconds();
      auto next = std::chrono::steady_clock::now();
      while (writing) {
        next += 10ms;
        std::this_thread::sleep_until(next);
        consume(listener->Read());
      }
      readerCpu = ThreadCpuSeconds() - c0;
    });
    std::jthread writer([&] {
      const double c0 = ThreadCpuSeconds();
      auto next = std::chrono::steady_clock::now();
      const auto end = next + kDuration;
      for (int64_t n = 0; next < end; ++n) {
        const TimePoint t = kStart + std::chrono::milliseconds(n);
        for (auto& s : signals) s->Write(t, true, static_cast<float>(n % 100));
        written += kSignals;
        next += 1ms;
        std::this_thread::sleep_until(next);
      }
      writerCpu = ThreadCpuSeconds() - c0;
    });
    writer.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = ProcessCpuSeconds() - cpu0;
    writing = false;
    reader.join();
    std::this_thread::sleep_for(50ms);  // the last forwarding pass
    consume(listener->Read());

    int64_t total = 0;
    for (const auto& [id, n] : received) total += n;
    state.counters["signals"] = kSignals;
    state.counters["samples_written"] = static_cast<double>(written);
    state.counters["samples_received"] = static_cast<double>(total);
    state.counters["out_of_order"] = static_cast<double>(outOfOrder);
    state.counters["cpu_percent_of_one_core"] = 100 * cpu / wall;
    state.counters["producer_loop_cpu_percent"] = 100 * writerCpu / wall;
    state.counters["reader_cpu_percent"] = 100 * readerCpu / wall;
    if (total != written || outOfOrder != 0) state.SkipWithError("samples lost or out of order");
    for (auto& s : signals) s->Close();
  }
}
BENCHMARK(BM_EndToEndHundredSignalsAtOneKilohertz)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
