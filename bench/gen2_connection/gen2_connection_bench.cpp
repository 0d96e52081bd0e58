// The gen2 connection under a streaming board: the board emulator runs in its
// own process on a pseudo-terminal, paced like the real 250000-baud line, and
// the connection delivers every sample into counting sinks. Measured: samples
// delivered per second, samples missing or out of order, and the process CPU
// of the connection (handler, run loop, sample task and shared threads) per
// 1000 samples a second. The idle figure is a connected board that does not
// stream.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/gen2_protocol.h"

// The process environment, passed unchanged to the spawned emulator.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using thraxel::resources::TimePoint;

// Length of each measured window. Each benchmark runs one iteration, so one window.
constexpr auto kWindow = 5s;
constexpr int kInputs = 7;  // the emulator's default board

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counts samples, and those that do not follow the previous one by the
// stream's period or come out of order.
class CountingSink final : public thraxel::protocol::InputStream {
 public:
  // The period is learned from the first two samples; gaps are checked from the third sample on.
  // For example, times 0, 5, 10, 20 ms give a period of 5 ms and one gap. A step of zero or less
  // counts as disorder, not as a gap. Only the counters are atomic; `last_` and `period_` are
  // touched by the writer alone.
  void Write(TimePoint time, bool, float) override {
    const int64_t n = count_.load(std::memory_order_relaxed);
    if (n > 0) {
      const auto step = time - last_;
      if (step <= std::chrono::nanoseconds::zero()) {
        disorder_.fetch_add(1, std::memory_order_relaxed);
      } else if (n > 1 && step != period_) {
        gaps_.fetch_add(1, std::memory_order_relaxed);
      }
      if (n == 1) period_ = step;
    }
    last_ = time;
    count_.store(n + 1, std::memory_order_relaxed);
  }
  // These read the atomics and can be called from the benchmark thread while samples arrive.
  int64_t Count() const { return count_.load(); }
  int64_t Gaps() const { return gaps_.load(); }
  int64_t Disorder() const { return disorder_.load(); }

 private:
  TimePoint last_{};
  std::chrono::nanoseconds period_{};
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> gaps_{0};
  std::atomic<int64_t> disorder_{0};
};

// The emulator program, talked to through its console.
class EmulatorProcess {
 public:
  // The child's stdin reads from `in[0]` and its stdout writes to `out[1]`, while stderr goes to
  // /dev/null. The child closes the parent's ends. The parent closes the child's ends after
  // spawning, so end of file shows when the child exits. Returns nullopt if a pipe or the spawn
  // fails.
  static std::optional<EmulatorProcess> Start(const std::vector<std::string>& options) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {THRAXEL_GEN2_EMULATOR};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) return std::nullopt;
    EmulatorProcess p;
    p.pid_ = pid;
    p.console_ = ::fdopen(in[1], "w");
    p.answers_ = ::fdopen(out[0], "r");
    // The first console line is the path to connect to. It is empty if the child ends without
    // writing one, which Measure checks.
    p.path_ = p.ReadLine();
    return p;
  }

  // The move clears the source so only one destructor kills the child and closes the streams. This
  // is what allows returning the object in an optional.
  EmulatorProcess(EmulatorProcess&& o) noexcept
      : pid_(std::exchange(o.pid_, 0)),
        console_(std::exchange(o.console_, nullptr)),
        answers_(std::exchange(o.answers_, nullptr)),
        path_(std::move(o.path_)) {}
  EmulatorProcess& operator=(EmulatorProcess&&) = delete;
  // SIGTERM and then `waitpid`, so the child is reaped before the streams are closed.
  ~EmulatorProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (console_) std::fclose(console_);
    if (answers_) std::fclose(answers_);
  }

  const std::string& Path() const { return path_; }

  // The sensor groups the board has sent so far.
  int64_t GroupsSent() {
    // Sends the `status` command and scans at most 20 answer lines for "N sensor groups". For
    // example, "1234 sensor groups" gives 1234. Returns -1 if no line matches, including at end of
    // file, where each read yields an empty line.
    std::fputs("status\n", console_);
    std::fflush(console_);
    static const std::regex groups(R"((\d+) sensor groups)");
    for (int i = 0; i < 20; ++i) {
      const std::string line = ReadLine();
      std::smatch m;
      if (std::regex_search(line, m, groups)) return std::stoll(m[1]);
    }
    return -1;
  }

 private:
  EmulatorProcess() = default;
  // Reads one line of up to 4095 characters and strips trailing CR and LF. Returns an empty string
  // at end of file or on a read error.
  std::string ReadLine() {
    char buffer[4096];
    if (!std::fgets(buffer, sizeof buffer, answers_)) return {};
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  pid_t pid_ = 0;
  std::FILE* console_ = nullptr;
  std::FILE* answers_ = nullptr;
  std::string path_;
};

// Starts the emulator, connects, optionally waits for streaming, settles, measures one window,
// then compares the groups sent with the samples delivered.
void Measure(benchmark::State& state, const std::string& rate, bool stream, int groupsPerMessage = 0) {
  auto board = EmulatorProcess::Start(
      {"--sample-rate", rate, "--groups-per-message", std::to_string(groupsPerMessage), "--serial", "00E40001"});
  if (!board || board->Path().empty()) {
    state.SkipWithError("the board emulator did not start");
    return;
  }
  auto protocol = thraxel::gen2::NewGen2Protocol(board->Path());
  std::vector<std::shared_ptr<CountingSink>> sinks;
  // One counting sink per input ID 1 to 7, registered before Initialize.
  for (int id = 1; id <= kInputs; ++id) {
    sinks.push_back(std::make_shared<CountingSink>());
    protocol->SetInputListener(thraxel::protocol::InputID(id), sinks.back());
  }
  if (auto st = protocol->Initialize(); !st) {
    state.SkipWithError(st.Message().c_str());
    return;
  }
  if (stream) {
    // After SyncAllDone, polls every 10 ms for up to 5 s until the board streams; otherwise the
    // benchmark is skipped.
    protocol->SyncAllDone();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!protocol->DataStreaming() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!protocol->DataStreaming()) {
      state.SkipWithError("the board did not start streaming");
      return;
    }
  }
  // A 500 ms settle time keeps connection start-up out of the measured window.
  std::this_thread::sleep_for(500ms);

  auto total = [&] {
    int64_t n = 0;
    for (const auto& s : sinks) n += s->Count();
    return n;
  };
  double cpu = 0;
  double wall = 0;
  int64_t samples = 0;
  // Each window adds its CPU, wall time and samples delivered across all sinks.
  for (auto _ : state) {
    const int64_t before = total();
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    cpu += ProcessCpuSeconds() - cpu0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    samples += total() - before;
  }
  // Every group the board sent so far must have reached the sinks shortly after.
  const int64_t sent = stream ? board->GroupsSent() : 0;
  std::this_thread::sleep_for(300ms);
  const int64_t delivered = sinks.front()->Count();
  protocol->Close();

  int64_t gaps = 0;
  int64_t disorder = 0;
  for (const auto& s : sinks) {
    gaps += s->Gaps();
    disorder += s->Disorder();
  }
  // Samples per second summed over all seven inputs.
  const double perSecond = static_cast<double>(samples) / wall;
  state.counters["samples_per_s"] = perSecond;
  state.counters["cpu_pct"] = cpu / wall * 100;
  // CPU normalised to 1000 samples a second. For example, 2 % at 1400 samples/s gives about 1.43.
  // It is 0 when nothing was delivered, which avoids a division by zero.
  state.counters["cpu_pct_per_1000_samples_per_s"] = perSecond > 0 ? cpu / wall * 100 / (perSecond / 1000) : 0;
  // Clamped at 0 when the first sink counted more samples than groups were reported sent.
  state.counters["groups_missing"] = static_cast<double>(sent > delivered ? sent - delivered : 0);
  state.counters["gaps"] = static_cast<double>(gaps);
  state.counters["out_of_order"] = static_cast<double>(disorder);
}

// Runs before main and sends the log to /dev/null for the whole run. The static file stays open.
const bool quietLog = [] {
  static std::FILE* devNull = std::fopen("/dev/null", "w");
  if (devNull) thraxel::log::RedirectToFile(devNull);
  return true;
}();

// Connected but not streaming: `sent` stays 0, so `groups_missing` is 0 here.
void BM_ConnectedIdle(benchmark::State& state) { Measure(state, "200", false); }
void BM_Streaming200Hz(benchmark::State& state) { Measure(state, "200", true); }
void BM_StreamingLineRate(benchmark::State& state) { Measure(state, "max", true); }
// One group per message: the most messages the line carries.
void BM_StreamingLineRateSmallMessages(benchmark::State& state) { Measure(state, "max", true, 1); }

// One iteration each, timed in real time, since the work happens on the connection's threads
// rather than the benchmark thread.
BENCHMARK(BM_ConnectedIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Streaming200Hz)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingLineRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingLineRateSmallMessages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
