// The Core protecting a test stand, seen from both of its ends: the desktop
// client's API and the serial lines of emulated gen2 boards. Every cutoff must
// reach the board as an output-target command, and nothing may drive an output
// again until the cutoff is cleared.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "services/recording/storage.h"
#include "stand_fixture.h"
#include "support/eventually.h"

namespace thraxel::app {
namespace {

using namespace std::chrono_literals;
using thraxel::testing::Eventually;
using thraxel::testing::kHangLimit;
using thraxel::testing::Subprocess;

constexpr float kDriveValue = 1500;
constexpr const char* kInCutoff = "cannot set an output target while in a cutoff condition";
constexpr const char* kConditionsActive = "cannot clear cutoff due to active cutoff conditions";

// Everything after `from` in `targets` that would drive the output: active at a
// value other than the cutoff target's.
std::vector<emulator::TargetCommand> DrivingAfter(const std::vector<emulator::TargetCommand>& targets,
                                                  std::size_t from) {
  std::vector<emulator::TargetCommand> driving;
  for (std::size_t i = from; i < targets.size(); ++i) {
    if (targets[i].active && targets[i].value != kEscCutoffValue) driving.push_back(targets[i]);
  }
  return driving;
}

// A reading beyond a limit of the thrust input: its user maximum, set by the
// client, trips the input's user signal; its system range (-50..50 on the
// default board) trips the raw signal.
struct LimitCase {
  const char* name;
  std::optional<float> userMax;
  float reading;
  bool userSignal;  // which of the input's signals trips, else the raw one
};

void PrintTo(const LimitCase& limit, std::ostream* os) { *os << limit.name; }

class OutOfRangeTest : public StandTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(OutOfRangeTest, CutsTheOutputOffUntilCleared) {
  const LimitCase limit = GetParam();
  AddBoards(1);
  StandBoard& board = Board(0);
  ASSERT_TRUE(board.Start());
  StartCore();
  StartHeartbeat();
  ASSERT_TRUE(WaitForOutput(board, kEscOutput)) << Log();
  pb::Input input;
  if (limit.userMax) {
    ASSERT_TRUE(Eventually([&] { return SetUserMax(board, kThrustInput, *limit.userMax, &input).ok(); })) << Log();
    EXPECT_EQ(input.max_user_cutoff(), *limit.userMax);
    EXPECT_TRUE(input.has_max_user_cutoff());
    ASSERT_LT(*limit.userMax, limit.reading);
    ASSERT_LT(limit.reading, input.max_system_cutoff());
  } else {
    ASSERT_TRUE(Eventually([&] {
      grpc::ClientContext context;
      SetDeadline(context);
      pb::GetInputRequest request;
      request.set_name(board.InputName(kThrustInput));
      return Api().GetInput(&context, request, &input).ok();
    })) << Log();
    ASSERT_LT(input.max_system_cutoff(), limit.reading);
  }
  const std::string tripped = limit.userSignal ? input.signal_name() : input.raw_signal_name();
  const float exceeded = limit.userMax ? *limit.userMax : input.max_system_cutoff();
  ASSERT_TRUE(WaitForBoardsSettled()) << Log();
  ASSERT_TRUE(Drive(board, kEscOutput, kDriveValue)) << Log();
  EXPECT_FALSE(GetCore().has_cutoff_active());

  // A client watching the core sees the cutoff arrive.
  grpc::ClientContext watchContext;
  SetDeadline(watchContext);
  auto watch = Api().WatchCore(&watchContext, {});

  const std::size_t before = board.Targets(kEscOutput).size();
  board.Emulator().BoardState().SetSensorOverride(kThrustInput, limit.reading);
  const auto cut = board.WaitForTarget(kEscOutput, true, kEscCutoffValue, before);
  ASSERT_TRUE(cut) << Log();

  const auto condition = WaitForCutoff();
  ASSERT_TRUE(condition) << Log();
  EXPECT_EQ(condition->type(), pb::OUT_OF_RANGE_SIGNAL);
  EXPECT_EQ(condition->cutoff_trigger_signal().name(), tripped) << input.DebugString();
  EXPECT_GT(condition->cutoff_trigger_sample().value(), exceeded);
  {
    pb::Core seen;
    bool cutoffSeen = false;
    while (!cutoffSeen && watch->Read(&seen)) cutoffSeen = seen.has_cutoff_active();
    ASSERT_TRUE(cutoffSeen) << "the watch ended without showing the cutoff";
    EXPECT_EQ(seen.cutoff_active().type(), pb::OUT_OF_RANGE_SIGNAL);
    watchContext.TryCancel();
    while (watch->Read(&seen)) {
    }
    EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }

  // While the cutoff stands: active targets are refused and never reach the
  // board; an inactive one is accepted and does.
  const grpc::Status refused = SetOutputTarget(board, kEscOutput, true, kDriveValue);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), kInCutoff);
  const grpc::Status off = SetOutputTarget(board, kEscOutput, false, 0);
  ASSERT_TRUE(off.ok()) << off.error_message();
  // Commands keep their order on the line: once the inactive target arrived,
  // anything the refused call had sent would be in the list.
  ASSERT_TRUE(board.WaitForTarget(kEscOutput, false, 0, *cut + 1)) << Log();
  EXPECT_TRUE(DrivingAfter(board.Targets(kEscOutput), *cut).empty());

  // The reading is still beyond the limit: the cutoff cannot be cleared.
  const grpc::Status early = ClearCutoff();
  EXPECT_EQ(early.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(early.error_message(), kConditionsActive);
  EXPECT_TRUE(GetCore().has_cutoff_active());

  // Back in range, it clears once the filtered reading has come down.
  board.Emulator().BoardState().SetSensorOverride(kThrustInput, std::nullopt);
  grpc::Status cleared;
  ASSERT_TRUE(Eventually([&] {
    cleared = ClearCutoff();
    return cleared.ok() || cleared.error_message() != kConditionsActive;
  })) << Log();
  ASSERT_TRUE(cleared.ok()) << cleared.error_message();
  EXPECT_FALSE(GetCore().has_cutoff_active());
  const grpc::Status twice = ClearCutoff();
  EXPECT_EQ(twice.error_message(), "no cutoff to clear");

  // And the output can be driven again.
  EXPECT_TRUE(Drive(board, kEscOutput, kDriveValue)) << Log();
  EXPECT_EQ(CountInLog("Cutoff!"), 1u) << Log();
}

INSTANTIATE_TEST_SUITE_P(Stand, OutOfRangeTest,
                         ::testing::Values(LimitCase{"UserMaximum", 40.0F, 45.0F, true},
                                           // Far beyond: the filtered reading crosses at once.
                                           LimitCase{"SystemRange", std::nullopt, 10000.0F, false}),
                         [](const ::testing::TestParamInfo<LimitCase>& test) { return std::string(test.param.name); });

// A board that comes or goes while another board's output runs.
struct BoardChange {
  const char* name;
  bool connects;  // else disconnects
  pb::CutoffConditionType source;
};

void PrintTo(const BoardChange& change, std::ostream* os) { *os << change.name; }

class BoardChangeTest : public StandTest, public ::testing::WithParamInterface<BoardChange> {};

TEST_P(BoardChangeTest, CutsTheRunningOutputOff) {
  const BoardChange change = GetParam();
  AddBoards(2);
  StandBoard& running = Board(0);
  StandBoard& other = Board(1);
  ASSERT_TRUE(running.Start());
  // The Core polls both paths from the start; a connecting board's port only
  // appears later.
  if (!change.connects) {
    ASSERT_TRUE(other.Start());
  }
  StartCore();
  StartHeartbeat();
  ASSERT_TRUE(WaitForOutput(running, kEscOutput)) << Log();
  if (!change.connects) {
    ASSERT_TRUE(WaitForOutput(other, kEscOutput)) << Log();
  }
  ASSERT_TRUE(WaitForBoardsSettled()) << Log();
  ASSERT_TRUE(Drive(running, kEscOutput, kDriveValue)) << Log();
  EXPECT_FALSE(GetCore().has_cutoff_active());

  const std::size_t before = running.Targets(kEscOutput).size();
  if (change.connects) {
    ASSERT_TRUE(other.Start());
  } else {
    other.Emulator().Vanish();
  }
  ASSERT_TRUE(running.WaitForTarget(kEscOutput, true, kEscCutoffValue, before)) << Log();
  const auto condition = WaitForCutoff();
  ASSERT_TRUE(condition) << Log();
  EXPECT_EQ(condition->type(), change.source) << Log();
  EXPECT_FALSE(condition->has_cutoff_trigger_signal());
  if (change.connects) {
    EXPECT_TRUE(WaitForBoardReady(other)) << Log();
  }

  // Nothing out of range: the user clears it and drives the output again.
  const grpc::Status cleared = ClearCutoff();
  ASSERT_TRUE(cleared.ok()) << cleared.error_message();
  EXPECT_TRUE(Drive(running, kEscOutput, kDriveValue)) << Log();
}

INSTANTIATE_TEST_SUITE_P(Stand, BoardChangeTest,
                         ::testing::Values(BoardChange{"Connected", true, pb::HARDWARE_CONNECTED},
                                           BoardChange{"Disconnected", false, pb::HARDWARE_DISCONNECTED}),
                         [](const ::testing::TestParamInfo<BoardChange>& test) {
                           return std::string(test.param.name);
                         });

TEST_F(StandTest, ClientThatStopsCallingCutsTheOutputOffAndTheCoreKeepsRunning) {
  AddBoards(1);
  StandBoard& board = Board(0);
  ASSERT_TRUE(board.Start());
  StartCore();
  StartHeartbeat(500ms);
  ASSERT_TRUE(WaitForOutput(board, kEscOutput)) << Log();
  ASSERT_EQ(CountInLog("HEADLESS MODE ENABLED"), 1u) << "expected a development build\n" << Log();
  ASSERT_TRUE(Subprocess::WaitForText(CoreProcess().StderrPath(), "A client is connected.")) << Log();
  ASSERT_TRUE(WaitForBoardsSettled()) << Log();
  ASSERT_TRUE(Drive(board, kEscOutput, kDriveValue)) << Log();
  EXPECT_EQ(CountInLog("No client connected."), 0u) << Log();

  const std::size_t before = board.Targets(kEscOutput).size();
  StopHeartbeat();
  const auto lastHeartbeat = LastHeartbeat();
  ASSERT_TRUE(board.WaitForTarget(kEscOutput, true, kEscCutoffValue, before)) << Log();
  const auto condition = WaitForCutoff();
  ASSERT_TRUE(condition) << Log();
  EXPECT_EQ(condition->type(), pb::NO_CLIENT);

  // A development build runs headless: it keeps serving past the 10 s after
  // which a client-launched Core would end.
  EXPECT_FALSE(CoreProcess().Wait(
      std::chrono::duration_cast<std::chrono::milliseconds>(lastHeartbeat + 12s - std::chrono::steady_clock::now())))
      << Log();
  ASSERT_TRUE(CoreProcess().Running()) << Log();
  EXPECT_TRUE(GetCore().has_cutoff_active());
  EXPECT_EQ(CountInLog("No client connected."), 1u) << Log();
  EXPECT_EQ(CountInLog("Client disconnected for more than 10 seconds"), 0u) << Log();
}

TEST_F(StandTest, StartsWithAFolderOfStoredTests) {
  constexpr int kTests = 200;
  const std::string folder = (CoreFolder() / "benchmarks").string();
  std::filesystem::create_directories(folder);
  std::map<std::string, std::string> written;  // UUID -> title
  recording::StorageOptions options;
  options.syncSaves = false;
  for (int i = 0; i < kTests; ++i) {
    auto test = recording::Storage::New(folder + "/stored-" + std::to_string(i), options);
    ASSERT_TRUE(test.ok()) << test.Message();
    const std::string title = "stored " + std::to_string(i);
    ASSERT_TRUE((*test)->SetTitle(title).ok());
    ASSERT_TRUE((*test)->Close().ok());
    written[(*test)->Uuid()] = title;
  }
  // One damaged test among them: skipped, and left as it is.
  const std::string damaged = folder + "/stored-damaged";
  std::filesystem::create_directories(damaged);
  const std::string garbage = "\x0a\xff\xff\xff\xff\x0fnot a test";
  thraxel::testing::WriteFile(damaged + "/benchmark.bin", garbage);

  AddBoards(1);
  StandBoard& board = Board(0);
  ASSERT_TRUE(board.Start());
  StartCore();
  StartHeartbeat();
  ASSERT_TRUE(WaitForBoardReady(board)) << Log();
  ASSERT_TRUE(WaitForOutput(board, kEscOutput)) << Log();
  ASSERT_TRUE(WaitForOutput(board, 2)) << Log();

  pb::ListTestsResponse tests;
  ASSERT_TRUE(Eventually([&] {
    grpc::ClientContext context;
    SetDeadline(context);
    tests.Clear();
    return Api().ListTests(&context, {}, &tests).ok() && tests.tests_size() == kTests;
  })) << tests.tests_size()
      << "\n"
      << Log();
  EXPECT_TRUE(tests.next_page_token().empty());
  std::map<std::string, std::string> listed;
  for (const auto& test : tests.tests()) listed[test.name().substr(test.name().rfind('/') + 1)] = test.title();
  EXPECT_EQ(listed, written);
  ASSERT_TRUE(Subprocess::WaitForText(CoreProcess().StderrPath(), "Loaded 200 stored benchmarks")) << Log();
  EXPECT_EQ(CountInLog("Skipping benchmark folder " + damaged), 1u) << Log();
  EXPECT_EQ(thraxel::testing::ReadFile(damaged + "/benchmark.bin"), garbage);
}

// One WatchBoards stream on the callback API: no thread of the test waits on it.
class BoardsWatch final : public grpc::ClientReadReactor<pb::Board> {
 public:
  // A test that stops early must not leave gRPC a call on a freed reactor.
  ~BoardsWatch() override {
    if (!started_) return;
    Cancel();
    WaitDone();
  }

  void Start(pb::Thraxel::Stub& stub) {
    started_ = true;
    stub.async()->WatchBoards(&context_, &request_, this);
    StartRead(&board_);
    StartCall();
  }
  void Cancel() { context_.TryCancel(); }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    {
      std::lock_guard lock(mutex_);
      ++received_;
    }
    changed_.notify_all();
    StartRead(&board_);
  }
  void OnDone(const grpc::Status& status) override {
    std::lock_guard lock(mutex_);
    status_ = status;
    changed_.notify_all();
  }

  bool WaitReceived() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangLimit, [&] { return received_ > 0 || status_; });
  }
  int Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::optional<grpc::Status> WaitDone() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kHangLimit, [&] { return status_.has_value(); });
    return status_;
  }

 private:
  grpc::ClientContext context_;
  pb::WatchBoardsRequest request_;
  pb::Board board_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int received_ = 0;
  std::optional<grpc::Status> status_;
  bool started_ = false;
};

// gRPC's executor starts threads of its own under a burst of work (at most two
// per core) and keeps them for the life of the process; they are left out of
// the count. Every other thread is the Core's or a fixed one of gRPC's.
constexpr const char* kGrpcExecutorThread = "default-executo";

int ThreadsBesidesGrpcExecutor(const std::map<std::string, int>& names) {
  int count = 0;
  for (const auto& [name, n] : names) count += name == kGrpcExecutorThread ? 0 : n;
  return count;
}

std::string Describe(const std::map<std::string, int>& names) {
  std::string text;
  for (const auto& [name, n] : names) text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  return text;
}

TEST_F(StandTest, ManyWatchStreamsEndOnCancelAndLeaveNoThreads) {
  constexpr int kStreams = 200;
  AddBoards(1);
  StandBoard& board = Board(0);
  ASSERT_TRUE(board.Start());
  StartCore();
  StartHeartbeat();
  ASSERT_TRUE(WaitForBoardReady(board)) << Log();
  const int threadsBefore = CoreThreads();
  const auto namesBefore = CoreThreadNames();
  ASSERT_GT(threadsBefore, 0);
  ASSERT_FALSE(namesBefore.empty());

  std::vector<std::unique_ptr<BoardsWatch>> watches;
  for (int i = 0; i < kStreams; ++i) {
    watches.push_back(std::make_unique<BoardsWatch>());
    watches.back()->Start(Api());
  }
  // Each stream is open in the Core once it has delivered the board.
  for (auto& watch : watches) {
    ASSERT_TRUE(watch->WaitReceived());
    ASSERT_GT(watch->Received(), 0);
  }
  // No thread per stream.
  const int threadsOpen = CoreThreads();
  const auto namesOpen = CoreThreadNames();
  EXPECT_LT(threadsOpen, threadsBefore + kStreams / 4) << Describe(namesOpen);

  for (auto& watch : watches) watch->Cancel();
  for (std::size_t i = 0; i < watches.size(); ++i) {
    const auto status = watches[i]->WaitDone();
    ASSERT_TRUE(status) << "stream " << i << " did not end after its cancel";
    EXPECT_EQ(status->error_code(), grpc::StatusCode::CANCELLED) << i;
  }
  std::map<std::string, int> namesAfter;
  EXPECT_TRUE(Eventually([&] {
    namesAfter = CoreThreadNames();
    return ThreadsBesidesGrpcExecutor(namesAfter) <= ThreadsBesidesGrpcExecutor(namesBefore);
  })) << "before: "
      << Describe(namesBefore) << "\nopen: " << Describe(namesOpen) << "\nafter: " << Describe(namesAfter);

  // The Core still serves, and a new watch works.
  BoardsWatch again;
  again.Start(Api());
  EXPECT_TRUE(again.WaitReceived());
  EXPECT_GT(again.Received(), 0);
  again.Cancel();
  EXPECT_TRUE(again.WaitDone());
}

}  // namespace
}  // namespace thraxel::app
