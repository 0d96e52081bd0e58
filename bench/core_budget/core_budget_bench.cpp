// CPU and thread budget of the whole Core: the built thraxel-core with two
// emulated gen2 boards streaming at their default rate and two simulated
// boards. Measured twice over a window: with no client watching (a heartbeat
// only), then with one client holding every watch stream and asking for
// samples every 100 ms. Prints the Core's share of one core and its threads.
//
//   bench_core_budget [window seconds]     (default 20)
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "tools/gen2-board-emulator/emulator.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace {

namespace pb = ::zelkorrobotics::thraxel::v1;
using namespace std::chrono_literals;
using thraxel::testing::Subprocess;
using thraxel::testing::TempFolder;
using Steady = std::chrono::steady_clock;

// User plus system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "name xN, ..." of the process's threads, by their names.
std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  return out;
}

struct Figures {
  double cpuPercent;
  int threadsMax;
};

Figures Measure(pid_t pid, std::chrono::seconds window) {
  const double cpu0 = CpuSeconds(pid);
  const auto t0 = Steady::now();
  int threads = Threads(pid);
  while (Steady::now() - t0 < window) {
    std::this_thread::sleep_for(250ms);
    threads = std::max(threads, Threads(pid));
  }
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  return {100.0 * (CpuSeconds(pid) - cpu0) / wall, threads};
}

bool Ok(const std::function<grpc::Status(grpc::ClientContext*)>& call) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  return call(&context).ok();
}

template <typename Reader>
struct MessageOf;
template <typename M>
struct MessageOf<grpc::ClientReader<M>> {
  using Type = M;
};

// One client watching everything, on threads of this process (not the Core's).
class Watcher {
 public:
  explicit Watcher(pb::Thraxel::Stub& stub) {
    Stream([&stub](grpc::ClientContext* c) { return stub.WatchCore(c, {}); });
    Stream([&stub](grpc::ClientContext* c) { return stub.WatchBoards(c, {}); });
    Stream([&stub](grpc::ClientContext* c) { return stub.WatchInputs(c, {}); });
    Stream([&stub](grpc::ClientContext* c) { return stub.WatchSignals(c, {}); });
    Stream([&stub](grpc::ClientContext* c) { return stub.WatchOutputs(c, {}); });
    Stream([&stub](grpc::ClientContext* c) { return stub.WatchPowertrains(c, {}); });
    Stream([&stub](grpc::ClientContext* c) { return stub.WatchTestRecorder(c, {}); });
    Stream([&stub](grpc::ClientContext* c) { return stub.WatchInputTransformations(c, {}); });
    auto context = std::make_shared<grpc::ClientContext>();
    contexts_.push_back(context);
    threads_.emplace_back([this, &stub, context] {
      auto stream = stub.WatchSamples(context.get());
      pb::WatchSamplesResponse response;
      while (!stop_) {
        if (!stream->Write(pb::WatchSamplesRequest()) || !stream->Read(&response)) break;
        samples_ += static_cast<long>(response.sample_groups_size());
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Watcher() {
    stop_ = true;
    for (auto& c : contexts_) c->TryCancel();
    for (auto& t : threads_) t.join();
  }
  long Messages() const { return messages_; }
  long SampleGroups() const { return samples_; }

 private:
  template <typename Open>
  void Stream(Open open) {
    auto context = std::make_shared<grpc::ClientContext>();
    contexts_.push_back(context);
    threads_.emplace_back([this, open, context] {
      auto reader = open(context.get());
      using Message = typename MessageOf<std::remove_reference_t<decltype(*reader)>>::Type;
      Message m;
      while (reader->Read(&m)) ++messages_;
    });
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> messages_{0};
  std::atomic<long> samples_{0};
  std::vector<std::shared_ptr<grpc::ClientContext>> contexts_;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto window = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
  std::vector<std::unique_ptr<thraxel::emulator::Emulator>> emulators;
  std::string ports;
  for (int i = 0; i < 2; ++i) {
    auto config = thraxel::emulator::DefaultBoardConfig();
    config.serialNumber = 0x00E40001 + static_cast<uint32_t>(i);
    auto started = thraxel::emulator::Emulator::Start(config);
    if (!started.ok()) {
      std::fprintf(stderr, "emulator: %s\n", started.Message().c_str());
      return 1;
    }
    emulators.push_back(std::move(started.value()));
    ports += (ports.empty() ? "" : ":") + emulators.back()->Path();
  }

  TempFolder cwd("thraxel-budget-bench-");
  TempFolder output("thraxel-budget-bench-out-");
  Subprocess::Options options;
  options.cwd = cwd.Path();
  options.env["THRAXEL_EXTRA_PORTS"] = ports;
  options.env["THRAXEL_SYSTEM_PORTS"] = "off";
  options.env["THRAXEL_API_PORT"] = "0";
  options.env["THRAXEL_DIAGNOSTICS_PORT"] = "0";
  Subprocess core(THRAXEL_CORE_EXECUTABLE, options, output.Path());
  if (!Subprocess::WaitForText(core.StderrPath(), "API listening on", 60s)) {
    std::fprintf(stderr, "the Core did not start:\n%s\n", core.Stderr().c_str());
    return 1;
  }
  std::smatch m;
  const std::string text = core.Stderr();
  if (!std::regex_search(text, m, std::regex(R"(API listening on [0-9.]+:(\d+))"))) return 1;
  auto stub = pb::Thraxel::NewStub(grpc::CreateChannel("127.0.0.1:" + m[1].str(), grpc::InsecureChannelCredentials()));

  std::atomic<bool> stop{false};
  std::thread heartbeat([&] {
    while (!stop) {
      pb::ServerStatus status;
      (void)Ok([&](grpc::ClientContext* c) { return stub->GetServerStatus(c, {}, &status); });
      std::this_thread::sleep_for(500ms);
    }
  });
  auto finish = [&](int status) {
    stop = true;
    heartbeat.join();
    return status;
  };

  for (int i = 0; i < 2; ++i) {
    pb::CreateSimulatedBoardResponse r;
    if (!Ok([&](grpc::ClientContext* c) { return stub->CreateSimulatedBoard(c, {}, &r); })) {
      std::fprintf(stderr, "could not create a simulated board\n");
      return finish(1);
    }
  }
  // Every board ready, the emulated ones synchronised and streaming.
  const auto until = Steady::now() + 60s;
  bool ready = false;
  while (!ready && Steady::now() < until) {
    pb::ListBoardsResponse boards;
    if (Ok([&](grpc::ClientContext* c) { return stub->ListBoards(c, {}, &boards); })) {
      int n = 0;
      for (const auto& b : boards.boards()) n += b.ready() ? 1 : 0;
      ready = n == 4 && Count(core.Stderr(), "data streaming started") >= 2;
    }
    if (!ready) std::this_thread::sleep_for(200ms);
  }
  if (!ready) {
    std::fprintf(stderr, "the four boards did not come up:\n%s\n", core.Stderr().c_str());
    return finish(1);
  }
  std::this_thread::sleep_for(3s);  // start-up work settles

  const Figures idle = Measure(core.Pid(), window);
  const std::string idleThreads = ThreadNames(core.Pid());
  long messages = 0, groups = 0;
  Figures watched{};
  std::string watchedThreads;
  {
    Watcher watcher(*stub);
    std::this_thread::sleep_for(2s);
    watched = Measure(core.Pid(), window);
    messages = watcher.Messages();
    groups = watcher.SampleGroups();
    watchedThreads = ThreadNames(core.Pid());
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
  return finish(0);
}
