// CPU cost of simulated boards: N boards sampling at R Hz into counting sinks
// for every input, measured as process CPU time over wall time, per board.
// The idle figure is the same measurement with no board (the process's own
// background threads), to subtract.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resources/log.h"
#include "services/hardware/protocol/simulated/simulated.h"

namespace {

using namespace std::chrono_literals;
using thraxel::protocol::InputStream;
using thraxel::resources::TimePoint;

// Length of each measuring iteration; CPU time, wall time and sample counts are all taken across
// it while the boards run undisturbed.
constexpr auto kWindow = 3s;

// CLOCK_PROCESS_CPUTIME_ID sums the CPU time of every thread in the process, so the boards' own
// threads are included, as is any background thread the idle run measures.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Counts samples and the places where a sample did not follow the previous one
// by exactly one period.
class CountingSink final : public InputStream {
 public:
  explicit CountingSink(std::chrono::nanoseconds dt) : dt_(dt) {}
  void Write(TimePoint time, bool, float) override {
    // The first sample has no predecessor and is skipped; after that any interval other than dt_,
    // shorter or longer, is a gap: at 1000 Hz two samples 2 ms apart add one.
    if (count_ > 0 && time - last_ != dt_) gaps_.fetch_add(1, std::memory_order_relaxed);
    last_ = time;
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  int64_t Count() const { return count_.load(); }
  int64_t Gaps() const { return gaps_.load(); }

 private:
  const std::chrono::nanoseconds dt_;
  TimePoint last_{};
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> gaps_{0};
};

void Measure(benchmark::State& state, int boards, float rate) {
  const thraxel::simulated::Delays noDelays{0ms, 0ms, 0ms, 0ms};
  // One period in nanoseconds, computed in float: 50 Hz gives 20,000,000 and 1000 Hz gives
  // 1,000,000.
  const auto dt = std::chrono::nanoseconds(static_cast<int64_t>(1e9f / rate));
  std::vector<std::shared_ptr<thraxel::protocol::Protocol>> running;
  std::vector<std::shared_ptr<CountingSink>> sinks;
  for (int b = 0; b < boards; ++b) {
    auto board = thraxel::simulated::NewSimulatedProtocol("simulated_" + std::to_string(b + 1), rate, noDelays);
    if (!board.ok()) {
      state.SkipWithError(board.Message().c_str());
      return;
    }
    // Inputs 1 to 7 of every board each get their own sink, so 8 boards give 56 sinks.
    for (int64_t id = 1; id <= 7; ++id) {
      sinks.push_back(std::make_shared<CountingSink>(dt));
      (*board)->SetInputListener(thraxel::protocol::InputID(id), sinks.back());
    }
    (void)(*board)->Initialize();
    running.push_back(*board);
  }
  // Lets the boards get going so the first moments after Initialize stay out of the figures.
  std::this_thread::sleep_for(200ms);

  double cpu = 0;
  double wall = 0;
  int64_t samples = 0;
  for (auto _ : state) {
    // Samples are counted as the rise during the window, leaving out those taken while settling.
    int64_t before = 0;
    for (const auto& s : sinks) before += s->Count();
    const double cpu0 = ProcessCpuSeconds();
    const double wall0 = WallSeconds();
    std::this_thread::sleep_for(kWindow);
    cpu += ProcessCpuSeconds() - cpu0;
    wall += WallSeconds() - wall0;
    int64_t after = 0;
    for (const auto& s : sinks) after += s->Count();
    samples += after - before;
  }
  for (auto& board : running) board->Close();

  int64_t gaps = 0;
  for (const auto& s : sinks) gaps += s->Gaps();
  // With no board there is nothing to divide by, so the idle run reports the whole process's
  // share.
  const double perBoard = boards > 0 ? cpu / wall / boards : cpu / wall;
  state.counters["cpu_per_board_pct"] = perBoard * 100;
  state.counters["cpu_total_pct"] = cpu / wall * 100;
  state.counters["samples_per_s"] = static_cast<double>(samples) / wall;
  state.counters["gaps"] = static_cast<double>(gaps);
}

// The boards' log lines would only disturb the figures.
const bool quietLog = [] {
  // Static so the stream stays open while the log may write to it; the redirect runs at static
  // initialisation, before any benchmark, and only if the open succeeded.
  static std::FILE* devNull = std::fopen("/dev/null", "w");
  if (devNull) thraxel::log::RedirectToFile(devNull);
  return true;
}();

void BM_Idle(benchmark::State& state) { Measure(state, 0, 50); }
void BM_Boards(benchmark::State& state) {
  Measure(state, static_cast<int>(state.range(0)), static_cast<float>(state.range(1)));
}

BENCHMARK(BM_Idle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Boards)
    ->ArgNames({"boards", "hz"})
    ->Args({1, 50})
    ->Args({8, 50})
    ->Args({1, 1000})
    ->Args({8, 1000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
