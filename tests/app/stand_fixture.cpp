/*
 * Runs the built Core as a subprocess against emulated boards and drives it over gRPC for tests.
 * StandBoard starts an emulator on a link path and installs a probe. The probe runs on the
 * emulator's threads and records each decoded output-target or sequence command under mutex_,
 * notifying arrived_ so the Wait helpers recheck. StandTest creates the boards, passes their links
 * to the Core through its environment, reads the API port from the Core's log and builds the stub.
 * Its helpers then poll the API with Eventually, and every call carries a deadline of the hang
 * limit. A heartbeat thread calls GetServerStatus at its own pace, sharing stopHeartbeat_ and
 * lastAnswered_ under heartbeatMutex_.
 */
#include "stand_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "services/recording/timestamp_conversion.h"
#include "support/eventually.h"

namespace thraxel::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using thraxel::testing::Eventually;
using thraxel::testing::kHangLimit;
using thraxel::testing::Subprocess;

// ---- StandBoard ---------------------------------------------------------------

bool StandBoard::Start() {
  // The empty device with link_ makes the emulator publish its port at the link path, which is the
  // path the Core polls.
  auto started = emulator::Emulator::Start(emulator::DefaultBoardConfig(), {.device = "", .link = link_});
  EXPECT_TRUE(started.ok()) << started.Message();
  // On failure emulator_ stays null, so Started() reports false and WaitForBoardsSettled skips
  // this board.
  if (!started.ok()) return false;
  emulator_ = std::move(started).value();
  emulator::Emulator::Probe probe;
  // Frames with other codes, or bodies that fail to decode, are dropped without a trace, so a Wait
  // helper for them simply runs into the hang limit.
  probe.frameReceived = [this](uint16_t code, std::span<const uint8_t> body) {
    if (code == gen2::msgAppCmdSetOutputSeq) {
      auto sequence = emulator::DecodeSequenceCommand(body);
      if (!sequence) return;
      std::lock_guard lock(mutex_);
      sequences_.push_back(*sequence);
      arrived_.notify_all();
      return;
    }
    if (code != gen2::msgAppCmdSetOutputTarget) return;
    auto target = emulator::DecodeTargetCommand(body);
    if (!target) return;
    std::lock_guard lock(mutex_);
    targets_.push_back(*target);
    arrived_.notify_all();
  };
  emulator_->SetProbe(std::move(probe));
  return true;
}

std::vector<emulator::TargetCommand> StandBoard::Targets(uint8_t output) const {
  std::lock_guard lock(mutex_);
  std::vector<emulator::TargetCommand> found;
  for (const auto& t : targets_) {
    if (t.outputId == output) found.push_back(t);
  }
  return found;
}

// The index space is Targets(output), not targets_: only commands for `output` advance i. Example:
// targets_ holds outputs [1, 2, 1] and from is 1; for output 1 only the third entry is checked,
// and its index is 1.
std::optional<std::size_t> StandBoard::WaitForTarget(uint8_t output, bool active, float value, std::size_t from) const {
  std::optional<std::size_t> index;
  auto match = [&] {
    std::size_t i = 0;
    for (const auto& t : targets_) {
      if (t.outputId != output) continue;
      // The value is compared with ==, so a caller must pass exactly the float it sent.
      if (i >= from && t.active == active && t.value == value) {
        index = i;
        return true;
      }
      ++i;
    }
    return false;
  };
  std::unique_lock lock(mutex_);
  // The predicate is checked before any wait, so a command that has already arrived is found at
  // once. After kHangLimit the call returns with index still unset, giving nullopt.
  arrived_.wait_for(lock, kHangLimit, match);
  return index;
}

std::vector<emulator::TimedEntry> StandBoard::TimedEntries(uint8_t output) const {
  std::lock_guard lock(mutex_);
  std::vector<emulator::TimedEntry> found;
  for (const auto& sequence : sequences_) {
    if (sequence.outputId == output) found.insert(found.end(), sequence.entries.begin(), sequence.entries.end());
  }
  return found;
}

// The count covers the entries of every sequence for `output` received so far, not just the latest
// upload.
std::vector<emulator::TimedEntry> StandBoard::WaitForTimedEntries(uint8_t output, std::size_t count) const {
  auto enough = [&] {
    std::size_t n = 0;
    for (const auto& sequence : sequences_) {
      if (sequence.outputId == output) n += sequence.entries.size();
    }
    return n >= count;
  };
  {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, kHangLimit, enough);
  }
  // This runs whether or not the wait met `count`, so it may return fewer entries than asked for,
  // or more.
  return TimedEntries(output);
}

// ---- StandTest ------------------------------------------------------------------

void StandTest::TearDown() {
  // The heartbeat goes first because its thread calls through stub_.
  StopHeartbeat();
  stub_.reset();
  channel_.reset();
  // The Core goes before the boards, so that it never sees them vanish.
  core_.reset();
  boards_.clear();
}

void StandTest::AddBoards(int count) {
  for (int i = 0; i < count; ++i) {
    // Names follow boards_.size(), so a second AddBoards call continues the numbering: board0,
    // board1, then board2.
    boards_.push_back(std::make_unique<StandBoard>(links_.File("board" + std::to_string(boards_.size()))));
  }
}

void StandTest::StartCore() {
  std::string ports;
  // Every added board is joined with ':', started or not, e.g. "a:b".
  for (const auto& board : boards_) ports += (ports.empty() ? "" : ":") + board->Path();
  Subprocess::Options options;
  options.cwd = cwd_.Path();
  options.env["THRAXEL_EXTRA_PORTS"] = ports;
  options.env["THRAXEL_SYSTEM_PORTS"] = "off";
  // The actual API port is not assumed; it is read back from the log below.
  options.env["THRAXEL_API_PORT"] = "0";
  options.env["THRAXEL_DIAGNOSTICS_PORT"] = "0";
  core_ = std::make_unique<Subprocess>(THRAXEL_CORE_EXECUTABLE, options, output_.Path());
  ASSERT_TRUE(core_->Started());
  // The regex runs only once the line is known to be in the log.
  ASSERT_TRUE(Subprocess::WaitForText(core_->StderrPath(), "API listening on")) << Log();
  std::smatch m;
  const std::string text = Log();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(API listening on 127\.0\.0\.1:(\d+))"))) << text;
  channel_ = grpc::CreateChannel("127.0.0.1:" + m[1].str(), grpc::InsecureChannelCredentials());
  stub_ = pb::Thraxel::NewStub(channel_);
}

void StandTest::RestartCore() {
  StopHeartbeat();
  stub_.reset();
  channel_.reset();
  if (core_) {
    // Log() reads only the current process, so the old stderr must be saved before the reset drops
    // it.
    earlierLog_ += core_->Stderr();
    core_.reset();
  }
  StartCore();
}

pid_t StandTest::CorePid() const {
  // The Core is the only child of this process running the Core's program.
  const pid_t self = ::getpid();
  std::error_code ec;
  // Errors are caught through ec rather than exceptions, so an unreadable /proc yields -1.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only numeric entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != self) continue;
    // A match needs both this process as parent and the exact executable path; otherwise the
    // result is -1.
    if (fs::read_symlink(it->path() / "exe", ec) == fs::path(THRAXEL_CORE_EXECUTABLE)) return std::stoi(name);
  }
  return -1;
}

int StandTest::CoreThreads() const {
  const pid_t pid = CorePid();
  if (pid <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The text after the 8-character prefix is passed to stoi, which skips the leading tab, e.g.
    // "Threads:\t12" gives 12.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

std::map<std::string, int> StandTest::CoreThreadNames() const {
  const pid_t pid = CorePid();
  if (pid <= 0) return {};
  std::map<std::string, int> names;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // Each task has its own comm, and threads with the same name add up under one key.
    if (std::getline(comm, name)) ++names[name];
  }
  return names;
}

std::size_t StandTest::CountInLog(const std::string& text) const {
  const std::string log = Log();
  std::size_t count = 0;
  // The search resumes past each match, so matches never overlap: "aa" in "aaa" counts once.
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

void StandTest::StartHeartbeat(std::chrono::milliseconds period) {
  // ASSERT_FALSE returns from this void method, so a second start leaves the running thread alone.
  ASSERT_FALSE(heartbeat_.joinable());
  {
    std::lock_guard lock(heartbeatMutex_);
    // The flag is reset under the lock, or a flag left by an earlier StopHeartbeat would end the
    // new thread at once.
    stopHeartbeat_ = false;
  }
  heartbeat_ = std::thread([this, period] {
    std::unique_lock lock(heartbeatMutex_);
    while (!stopHeartbeat_) {
      // The lock is released for the RPC, which can take up to kHangLimit, so StopHeartbeat can
      // set the flag without waiting for the call.
      lock.unlock();
      grpc::ClientContext context;
      SetDeadline(context);
      pb::ServerStatus status;
      const bool answered = stub_->GetServerStatus(&context, {}, &status).ok();
      lock.lock();
      // lastAnswered_ only moves on success, so a Core that stops answering leaves it at the last
      // good reply.
      if (answered) lastAnswered_ = std::chrono::steady_clock::now();
      // The client's own pace, not a wait for the Core.
      heartbeatStop_.wait_for(lock, period, [this] { return stopHeartbeat_; });
    }
  });
}

void StandTest::StopHeartbeat() {
  {
    std::lock_guard lock(heartbeatMutex_);
    stopHeartbeat_ = true;
  }
  // The predicated wait in the thread rechecks the flag, so a notify sent before it waits is not
  // lost.
  heartbeatStop_.notify_all();
  // Without a running thread this call only sets the flag.
  if (heartbeat_.joinable()) heartbeat_.join();
}

std::chrono::steady_clock::time_point StandTest::LastHeartbeat() const {
  std::lock_guard lock(heartbeatMutex_);
  // This is a default time_point until the first answer arrives.
  return lastAnswered_;
}

std::optional<pb::Board> StandTest::ListedBoard(StandBoard& board) {
  grpc::ClientContext context;
  SetDeadline(context);
  pb::ListBoardsResponse boards;
  // Both a failed call and a board that is not listed yield nullopt; the match is on the full name
  // "/boards/<link>".
  if (!stub_->ListBoards(&context, {}, &boards).ok()) return std::nullopt;
  for (const auto& b : boards.boards()) {
    if (b.name() == board.Name()) return b;
  }
  return std::nullopt;
}

bool StandTest::WaitForBoardReady(StandBoard& board) {
  bool replugged = false;
  // replugged is captured by reference, so it persists across polls and limits replugging to one
  // per wait.
  return Eventually([&] {
    const auto listed = ListedBoard(board);
    if (!listed) return false;
    if (listed->ready()) return true;
    // There is no replug while there is no error, while the Core is still connecting, or after the
    // one replug.
    if (listed->connection_error().empty() || listed->connecting() || replugged) return false;
    std::cerr << board.Path() << ": the connection failed (" << listed->connection_error()
              << "); plugging the board in again\n";
    replugged = true;
    const std::string gone = board.Path() + ": disconnected port";
    // Before Return, the count of the Core's disconnect line must exceed its earlier value, so
    // that the Core has seen the port go away before it comes back.
    const std::size_t before = CountInLog(gone);
    board.Emulator().Vanish();
    EXPECT_TRUE(Eventually([&] { return CountInLog(gone) > before; })) << Log();
    const Status back = board.Emulator().Return();
    EXPECT_TRUE(back.ok()) << back.Message();
    // Returning false keeps Eventually polling for the reconnected board.
    return false;
  });
}

bool StandTest::WaitForOutput(StandBoard& board, uint8_t output) {
  if (!WaitForBoardReady(board)) return false;
  const std::string name = board.OutputName(output);
  return Eventually([&] {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::ListOutputsResponse outputs;
    if (!stub_->ListOutputs(&context, {}, &outputs).ok()) return false;
    for (const auto& o : outputs.outputs()) {
      // The output must be open and carry a cutoff target, not merely be listed.
      if (o.name() == name && !o.closed() && o.has_cutoff_target()) return true;
    }
    return false;
  });
}

bool StandTest::WaitForBoardsSettled() {
  for (auto& board : boards_) {
    if (!board->Started()) continue;
    if (!WaitForBoardReady(*board)) return false;
    if (!Eventually([&] {
          const auto listed = ListedBoard(*board);
          // Either way: a synchronisation can fail on a loaded machine, as
          // its answers are given a tenth of a second.
          return listed && listed->ready() && !listed->synchronizing() &&
                 (listed->synchronized() || !listed->synchronisation_error().empty());
        })) {
      return false;
    }
  }
  return true;
}

grpc::Status StandTest::SetOutputTarget(StandBoard& board, uint8_t output, bool active, float value) {
  pb::UpdateOutputRequest request;
  request.mutable_output()->set_name(board.OutputName(output));
  request.mutable_output()->mutable_output_target()->set_active(active);
  request.mutable_output()->mutable_output_target()->set_target_value(value);
  request.mutable_mask()->add_paths("output_target");
  grpc::ClientContext context;
  SetDeadline(context);
  pb::Output updated;
  return stub_->UpdateOutput(&context, request, &updated);
}

std::optional<std::size_t> StandTest::Drive(StandBoard& board, uint8_t output, float value) {
  // Starting the search at the current count keeps an earlier, identical command from being
  // matched.
  const std::size_t before = board.Targets(output).size();
  const grpc::Status set = SetOutputTarget(board, output, true, value);
  EXPECT_TRUE(set.ok()) << set.error_message();
  if (!set.ok()) return std::nullopt;
  return board.WaitForTarget(output, true, value, before);
}

grpc::Status StandTest::SetUserMax(StandBoard& board, uint8_t input, float max, pb::Input* updated) {
  pb::UpdateInputRequest request;
  request.mutable_input()->set_name(board.InputName(input));
  request.mutable_input()->set_max_user_cutoff(max);
  request.mutable_input()->set_has_max_user_cutoff(true);
  request.mutable_mask()->add_paths("max_user_cutoff");
  request.mutable_mask()->add_paths("has_max_user_cutoff");
  grpc::ClientContext context;
  SetDeadline(context);
  pb::Input answer;
  grpc::Status status = stub_->UpdateInput(&context, request, &answer);
  // The answer is copied even when the call failed.
  if (updated != nullptr) *updated = answer;
  return status;
}

grpc::Status StandTest::ClearCutoff() {
  grpc::ClientContext context;
  SetDeadline(context);
  pb::ClearCutoffResponse response;
  return stub_->ClearCutoff(&context, {}, &response);
}

pb::Core StandTest::GetCore() {
  grpc::ClientContext context;
  SetDeadline(context);
  pb::Core core;
  const grpc::Status status = stub_->GetCore(&context, {}, &core);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return core;
}

std::optional<pb::CutoffCondition> StandTest::WaitForCutoff() {
  std::optional<pb::CutoffCondition> found;
  // Eventually's result is ignored, and found stays nullopt if no cutoff appears. Each poll's
  // GetCore adds a test failure if the call fails.
  Eventually([&] {
    pb::Core core = GetCore();
    if (core.has_cutoff_active()) found = core.cutoff_active();
    return found.has_value();
  });
  return found;
}

std::map<std::string, pb::Sample> StandTest::LatestSamples() {
  grpc::ClientContext context;
  SetDeadline(context);
  pb::ListSamplesResponse response;
  std::map<std::string, pb::Sample> latest;
  if (!stub_->ListSamples(&context, {}, &response).ok()) return latest;
  // Samples are keyed by signal name; a later sample of the same signal overwrites an earlier one.
  for (const auto& sample : response.sample_group().samples()) latest[sample.signal_name()] = sample;
  return latest;
}

std::optional<pb::Sample> StandTest::WaitForSample(const std::string& signal,
                                                   const std::function<bool(const pb::Sample&)>& accept) {
  std::optional<pb::Sample> found;
  Eventually([&] {
    const auto latest = LatestSamples();
    const auto it = latest.find(signal);
    if (it == latest.end() || !accept(it->second)) return false;
    found = it->second;
    return true;
  });
  return found;
}

int64_t Nanos(const google::protobuf::Timestamp& t) {
  // This is the count of the converted time_point in its own duration units.
  return ::thraxel::recording::FromProto(t).time_since_epoch().count();
}

pb::TestRecorder StandTest::Recorder() {
  grpc::ClientContext context;
  SetDeadline(context);
  pb::TestRecorder recorder;
  const grpc::Status status = Api().GetTestRecorder(&context, {}, &recorder);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return recorder;
}

grpc::Status StandTest::UpdateRecorder(const pb::TestRecorder& values, std::initializer_list<const char*> paths,
                                       pb::TestRecorder* answer) {
  pb::UpdateTestRecorderRequest request;
  *request.mutable_test_recorder() = values;
  for (const char* path : paths) request.mutable_mask()->add_paths(path);
  grpc::ClientContext context;
  SetDeadline(context);
  pb::TestRecorder updated;
  grpc::Status status = Api().UpdateTestRecorder(&context, request, &updated);
  // The answer is copied even when the call failed.
  if (answer != nullptr) *answer = updated;
  return status;
}

bool StandTest::TakeSample() {
  const int before = Recorder().manual_samples_count();
  grpc::ClientContext context;
  SetDeadline(context);
  pb::TakeSampleTestRecorderResponse taken;
  const grpc::Status status = Api().TakeSampleTestRecorder(&context, {}, &taken);
  EXPECT_TRUE(status.ok()) << status.error_message();
  // The wait ends only when the count equals exactly one more than before.
  return status.ok() && Eventually([&] { return Recorder().manual_samples_count() == before + 1; });
}

void StandTest::SetDeadline(grpc::ClientContext& context) {
  // The deadline is a system_clock point, and each call gets a fresh kHangLimit from now.
  context.set_deadline(std::chrono::system_clock::now() + kHangLimit);
}

}  // namespace thraxel::app
