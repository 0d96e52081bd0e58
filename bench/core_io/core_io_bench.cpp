// CPU cost of a core board: 25 inputs streaming at 1 kHz each, through raw and
// user signals (every input has a processor), measured as process CPU time
// over wall time. The baseline is the same board pacing the same samples into
// sinks that only count them, measured in the same run; the difference is
// what the core board adds. A plain program: prints `name: value unit` lines.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_board.h"
#include "managers/core/io/board.h"
#include "services/config/service.h"
#include "services/recording/service.h"
#include "services/signal/service.h"

namespace {

using namespace std::chrono_literals;
using thraxel::core::testing::FakeBoard;
namespace protocol = thraxel::protocol;

constexpr int kInputs = 25;
constexpr auto kPeriod = 1ms;
constexpr auto kWindow = 5s;

double ProcessCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

protocol::HandshakePtr Handshake() {
  protocol::HandshakeFields f;
  for (int i = 1; i <= kInputs; ++i) {
    f.inputs.push_back(
        protocol::NewInputDefinition(protocol::InputID(i), thraxel::resources::InputType::ForceFZ, -1000, 1000));
  }
  return protocol::NewHandshake(std::move(f));
}

// Paces kInputs samples every kPeriod into the board's sinks for kWindow and
// returns the share of a core the process used meanwhile (percent).
double Stream(FakeBoard& board) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = ProcessCpuSeconds();
  auto next = start;
  auto stamp = thraxel::resources::TimePoint(std::chrono::seconds(1'700'000'000));
  int64_t tick = 0;
  while (next - start < kWindow) {
    stamp += kPeriod;
    for (int i = 1; i <= kInputs; ++i) {
      board.Write(protocol::InputID(i), stamp, static_cast<float>(tick % 100) * 0.5f);
    }
    ++tick;
    next += kPeriod;
    std::this_thread::sleep_until(next);
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * cpu / wall;
}

class CountingSink final : public protocol::InputStream {
 public:
  void Write(thraxel::resources::TimePoint, bool, float) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int64_t> count{0};
};

}  // namespace

int main() {
  auto folder = std::filesystem::temp_directory_path() / ("thraxel-bench-io-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  // Baseline: the board alone, every sample into a counting sink.
  double baseline = 0;
  {
    auto board = std::make_shared<FakeBoard>("simulated_1", Handshake());
    std::vector<std::shared_ptr<CountingSink>> sinks;
    for (int i = 1; i <= kInputs; ++i) {
      sinks.push_back(std::make_shared<CountingSink>());
      (void)board->SetInputListener(protocol::InputID(i), sinks.back());
    }
    baseline = Stream(*board);
  }

  auto signals = thraxel::signal::NewService();
  auto config = thraxel::config::NewService(folder.string());
  auto tests = thraxel::recording::NewService(folder.string());
  if (!tests.ok()) {
    std::fprintf(stderr, "%s\n", tests.Message().c_str());
    return 1;
  }
  auto hardware = std::make_shared<FakeBoard>("simulated_1", Handshake());
  thraxel::core::BoardCollaborators collaborators;
  collaborators.signals = signals;
  collaborators.config = config;
  collaborators.tests = *tests;
  auto board = thraxel::core::NewBoard(hardware, collaborators);
  hardware->SetReady(true);
  while (board->Inputs().size() < kInputs) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);  // creation's own work settles

  std::vector<std::shared_ptr<thraxel::signal::Listener>> users;
  for (const auto& input : board->Inputs()) users.push_back(input->UserSignal()->Listen());
  const double withCore = Stream(*hardware);
  std::this_thread::sleep_for(200ms);  // the processors' last batch
  int64_t delivered = 0;
  for (auto& l : users) delivered += static_cast<int64_t>(l->Read().size());
  const int64_t expected = static_cast<int64_t>(kInputs) * (kWindow / kPeriod);

  std::printf("core_io_board_only_cpu: %.2f %%\n", baseline);
  std::printf("core_io_25_inputs_1khz_cpu: %.2f %%\n", withCore);
  std::printf("core_io_added_cpu: %.2f %% (goal under 3 %%)\n", withCore - baseline);
  std::printf("core_io_user_samples_delivered: %lld of %lld samples\n", static_cast<long long>(delivered),
              static_cast<long long>(expected));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
