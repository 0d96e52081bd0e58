/*
 * Reads a process's CPU time, threads and memory from /proc, starts emulated boards, and runs the
 * built Core as a subprocess driven over gRPC. CoreProcess::Start launches the Core with
 * environment naming its ports, waits for its "API listening on" line, takes the port from its
 * stderr, then opens a stub and starts a heartbeat thread that the destructor stops and joins.
 * WatchEverything runs one thread per watch stream plus one sample-polling thread; its destructor
 * cancels every context before joining so blocked reads return.
 */
#include "core_process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace thraxel::bench {

using namespace std::chrono_literals;

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The command name in parentheses may itself hold spaces or ')', so fields are split only after
  // the last ')'; skipping ") " makes the first field read number 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    // Fields 14 and 15 are user and system time in clock ticks: 250 ticks at 100 ticks a second
    // gives 2.5 s. An unreadable file leaves the text empty and the function returns 0.
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A prefix test; stol skips the whitespace after the label and stops at a " kB" suffix, so
    // "Threads:\t27" gives 27. Returns -1 when no line matches.
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}
}  // namespace

int ProcessThreads(pid_t pid) { return static_cast<int>(StatusField(pid, "Threads:")); }
long ProcessRssKb(pid_t pid) { return StatusField(pid, "VmRSS:"); }
long ProcessAnonRssKb(pid_t pid) { return StatusField(pid, "RssAnon:"); }

std::string ProcessThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  // With the error_code overload a vanished process yields no entries and an empty string rather
  // than an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  std::string out;
  // std::map orders by name, so {"grpc": 2, "main": 1} prints "grpc x2, main x1".
  for (const auto& [name, n] : names) out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  return out;
}

size_t CountText(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" occurs 3 times in "aaaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string StartEmulators(int count, uint32_t firstSerial, double rateHz,
                           std::vector<std::unique_ptr<emulator::Emulator>>& emulators) {
  std::string ports;
  for (int i = 0; i < count; ++i) {
    auto config = emulator::DefaultBoardConfig();
    config.serialNumber = firstSerial + static_cast<uint32_t>(i);
    config.sampleRateHz = rateHz;
    auto started = emulator::Emulator::Start(config);
    if (!started.ok()) {
      std::fprintf(stderr, "emulator: %s\n", started.Message().c_str());
      // Emulators started before the failure stay in `emulators`.
      return {};
    }
    emulators.push_back(std::move(started.value()));
    ports += (ports.empty() ? "" : ":") + emulators.back()->Path();
  }
  return ports;
}

grpc::Status CallStatus(const std::function<grpc::Status(grpc::ClientContext*)>& call) {
  grpc::ClientContext context;
  // A ClientContext serves one call only, so each call gets a fresh one with its own deadline.
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  return call(&context);
}

bool Call(const std::function<grpc::Status(grpc::ClientContext*)>& call) { return CallStatus(call).ok(); }

std::unique_ptr<CoreProcess> CoreProcess::Start(const std::string& ports) {
  std::unique_ptr<CoreProcess> p(new CoreProcess());
  testing::Subprocess::Options options;
  options.cwd = p->cwd_.Path();
  options.env["THRAXEL_EXTRA_PORTS"] = ports;
  options.env["THRAXEL_SYSTEM_PORTS"] = "off";
  options.env["THRAXEL_API_PORT"] = "0";
  options.env["THRAXEL_DIAGNOSTICS_PORT"] = "0";
  // A profiler in front of the Core, e.g. THRAXEL_BENCH_WRAPPER=/usr/bin/heaptrack (the
  // process figures are then the wrapper's).
  std::string program = THRAXEL_CORE_EXECUTABLE;
  // The Core's path becomes the wrapper's first argument and the wrapper is the program run.
  if (const char* wrapper = std::getenv("THRAXEL_BENCH_WRAPPER"); wrapper != nullptr && *wrapper != '\0') {
    options.args.insert(options.args.begin(), program);
    program = wrapper;
  }
  p->core_ = std::make_unique<testing::Subprocess>(program, options, p->output_.Path());
  if (!testing::Subprocess::WaitForText(p->core_->StderrPath(), "API listening on", 60s)) {
    std::fprintf(stderr, "the Core did not start:\n%s\n", p->core_->Stderr().c_str());
    return nullptr;
  }
  std::smatch m;
  const std::string text = p->core_->Stderr();
  // The API port is asked as 0, so the real port is only known from this log line.
  if (!std::regex_search(text, m, std::regex(R"(API listening on [0-9.]+:(\d+))"))) {
    std::fprintf(stderr, "the Core's API port was not found\n");
    return nullptr;
  }
  p->stub_ = pb::Thraxel::NewStub(grpc::CreateChannel("127.0.0.1:" + m[1].str(), grpc::InsecureChannelCredentials()));
  // Call failures are ignored; stop_ is checked once per round, so the destructor can wait up to
  // 500 ms plus an unfinished call's 10 s deadline.
  p->heartbeat_ = std::thread([core = p.get()] {
    while (!core->stop_) {
      pb::ServerStatus status;
      (void)Call([&](grpc::ClientContext* c) { return core->stub_->GetServerStatus(c, {}, &status); });
      std::this_thread::sleep_for(500ms);
    }
  });
  return p;
}

CoreProcess::~CoreProcess() {
  stop_ = true;
  if (heartbeat_.joinable()) heartbeat_.join();
}

namespace {
// Recovers M from ClientReader<M>, so each opener must return a pointer to a ClientReader.
template <typename Reader>
struct MessageOf;
template <typename M>
struct MessageOf<grpc::ClientReader<M>> {
  using Type = M;
};
}  // namespace

template <typename Open>
void WatchEverything::Stream(Open open) {
  // Shared with contexts_ so the destructor can cancel the stream this thread blocks on.
  auto context = std::make_shared<grpc::ClientContext>();
  contexts_.push_back(context);
  threads_.emplace_back([this, open, context] {
    auto reader = open(context.get());
    using Message = typename MessageOf<std::remove_reference_t<decltype(*reader)>>::Type;
    Message m;
    while (reader->Read(&m)) ++messages_;
  });
}

WatchEverything::WatchEverything(pb::Thraxel::Stub& stub) {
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
  // The stub is captured by reference and must outlive the watcher.
  threads_.emplace_back([this, &stub, context] {
    auto stream = stub.WatchSamples(context.get());
    pb::WatchSamplesResponse response;
    while (!stop_) {
      // One request written, then one response read, per round; either failing ends the loop.
      if (!stream->Write(pb::WatchSamplesRequest()) || !stream->Read(&response)) break;
      samples_ += static_cast<long>(response.sample_groups_size());
      std::this_thread::sleep_for(100ms);
    }
  });
}

WatchEverything::~WatchEverything() {
  stop_ = true;
  // Cancelling first makes blocked Read calls fail so every join can complete.
  for (auto& c : contexts_) c->TryCancel();
  for (auto& t : threads_) t.join();
}

}  // namespace thraxel::bench
