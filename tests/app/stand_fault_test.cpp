// Faults at the stand while the Core runs: a board unplugged during a
// recording, the Core killed during a recording and started again, a board
// whose line carries garbage and torn frames. After each, nothing already
// recorded or configured is lost and the state is clear.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "services/recording/timestamp_conversion.h"
#include "stand_fixture.h"
#include "support/eventually.h"
#include "support/temp_folder.h"

namespace thraxel::app {
namespace {

using namespace std::chrono_literals;
using thraxel::testing::Eventually;
using thraxel::testing::kHangLimit;

constexpr float kRunningValue = 1300;
constexpr const char* kAutomaticSaveTitle = "Automatic save due to configuration change";
constexpr const char* kRecoveredTitlePrefix = "Recovered recording of ";

using thraxel::app::Nanos;  // of an API timestamp, beside the two below

int64_t Nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

// Whether `group` holds a sample of any of `signals`.
bool Holds(const pb::SampleGroup& group, const std::set<std::string>& signals) {
  return std::any_of(group.samples().begin(), group.samples().end(),
                     [&](const pb::Sample& s) { return signals.contains(s.signal_name()); });
}

class StandFaultTest : public StandTest {
 protected:
  // Starts `count` boards and the Core, waits until every board is ready with
  // its ESC output and settled. The emulated tachometer's noise dips below its
  // input's range at rest: an idle propeller is held at a steady reading.
  // `configure` runs once the outputs are listed, before the boards settle:
  // a setting changed there is part of the configuration every later test is
  // recorded with.
  void StartStand(int count, const std::function<void()>& configure = {}) {
    AddBoards(count);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(Board(i).Start());
      Board(i).Emulator().BoardState().SetSensorOverride(kRotationInput, 100);
    }
    StartCore();
    StartHeartbeat();
    for (int i = 0; i < count; ++i) ASSERT_TRUE(WaitForOutput(Board(i), kEscOutput)) << Log();
    if (configure) {
      ASSERT_NO_FATAL_FAILURE(configure());
    }
    ASSERT_TRUE(WaitForBoardsSettled()) << Log();
    // The boards stream again once their clocks are synchronised.
    const int64_t settled = Nanos(std::chrono::system_clock::now());
    for (int i = 0; i < count; ++i) ASSERT_NE(WaitForSampleAfter(RawThrustSignal(Board(i)), settled), 0) << Log();
  }

  // The signals of the board's inputs (filtered and raw), as listed now.
  std::set<std::string> InputSignals(StandBoard& board) {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::ListInputsResponse inputs;
    const grpc::Status status = Api().ListInputs(&context, {}, &inputs);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::set<std::string> signals;
    for (const auto& input : inputs.inputs()) {
      if (!input.name().starts_with(board.Name() + "/")) continue;
      signals.insert(input.signal_name());
      signals.insert(input.raw_signal_name());
    }
    return signals;
  }

  pb::Input GetInput(const std::string& name) {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::GetInputRequest request;
    request.set_name(name);
    pb::Input input;
    const grpc::Status status = Api().GetInput(&context, request, &input);
    EXPECT_TRUE(status.ok()) << name << ": " << status.error_message();
    return input;
  }

  std::string RawThrustSignal(StandBoard& board) { return GetInput(board.InputName(kThrustInput)).raw_signal_name(); }

  // Waits until `signal` has a sample taken after `time`; its time, or 0.
  int64_t WaitForSampleAfter(const std::string& signal, int64_t time) {
    const auto sample = WaitForSample(signal, [&](const pb::Sample& s) { return Nanos(s.sample_time()) > time; });
    return sample ? Nanos(sample->sample_time()) : 0;
  }

  // Titles the working test and switches continuous recording on.
  bool StartRecording(const std::string& title) {
    pb::TestRecorder values;
    values.set_title(title);
    values.set_is_continuous_recording(true);
    pb::TestRecorder answer;
    const grpc::Status status = UpdateRecorder(values, {"title", "is_continuous_recording"}, &answer);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return status.ok() && answer.is_continuous_recording() && answer.title() == title;
  }

  bool StopRecording() {
    pb::TestRecorder values;
    values.set_is_continuous_recording(false);
    pb::TestRecorder answer;
    const grpc::Status status = UpdateRecorder(values, {"is_continuous_recording"}, &answer);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return status.ok() && !answer.is_continuous_recording();
  }

  // Waits until the open segment holds a sample taken after `time`.
  bool WaitForRecordedAfter(int64_t time) {
    return Eventually([&] {
      const pb::TestRecorder recorder = Recorder();
      return recorder.has_segment() && Nanos(recorder.segment().end_time()) > time;
    });
  }

  // Saves the working test; its name, or empty on failure.
  std::string Save() {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::SaveTestRecorderResponse saved;
    const grpc::Status status = Api().SaveTestRecorder(&context, {}, &saved);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return status.ok() ? saved.test_name() : std::string();
  }

  std::vector<pb::Test> ListTests() {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::ListTestsResponse tests;
    const grpc::Status status = Api().ListTests(&context, {}, &tests);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return {tests.tests().begin(), tests.tests().end()};
  }

  std::string Titles() {
    std::string titles;
    for (const auto& test : ListTests()) titles += "\"" + test.title() + "\" ";
    return titles;
  }

  // Waits until `count` tests are listed; them, by name.
  std::map<std::string, pb::Test> WaitForTests(std::size_t count) {
    std::vector<pb::Test> tests;
    EXPECT_TRUE(Eventually([&] {
      tests = ListTests();
      return tests.size() >= count;
    })) << Titles();
    EXPECT_EQ(tests.size(), count) << Titles();
    std::map<std::string, pb::Test> byName;
    for (auto& test : tests) byName[test.name()] = test;
    return byName;
  }

  // Every row of a test's manual samples or of its first continuous segment,
  // unresampled, read page by page; false when a call fails or the rows are
  // not complete within the hang limit. Both hold at least one row.
  bool ReadRows(const std::string& test, bool continuous, std::vector<pb::SampleGroup>& rows) {
    rows.clear();
    std::string token;
    grpc::Status failed;
    const bool done = Eventually([&] {
      pb::ListTestSamplesRequest request;
      request.set_test_name(test);
      request.set_continuous_recording(continuous);
      request.set_continuous_segment_index(0);
      request.set_page_size(10000);
      request.set_page_token(token);
      grpc::ClientContext context;
      SetDeadline(context);
      pb::ListTestSamplesResponse page;
      const grpc::Status status = Api().ListTestData(&context, request, &page);
      if (!status.ok()) {
        failed = status;
        return true;
      }
      // Until the rows are generated, a page comes back empty.
      if (page.sample_groups().empty()) return false;
      rows.insert(rows.end(), page.sample_groups().begin(), page.sample_groups().end());
      token = page.next_page_token();
      return token.empty();
    });
    EXPECT_TRUE(done) << "the rows of " << test << " did not complete";
    EXPECT_TRUE(failed.ok()) << test << ": " << failed.error_message();
    return done && failed.ok();
  }
};

// A board unplugged while another board's ESC runs and a test is recorded.
// The running output is cut off, the test recorded so far is stored before
// the configuration it was recorded with is gone, and recording goes on with
// the board that remains.
TEST_F(StandFaultTest, BoardUnpluggedMidRecording) {
  ASSERT_NO_FATAL_FAILURE(StartStand(2));
  StandBoard& running = Board(0);
  StandBoard& unplugged = Board(1);
  const std::set<std::string> runningSignals = InputSignals(running);
  const std::set<std::string> unpluggedSignals = InputSignals(unplugged);
  ASSERT_FALSE(runningSignals.empty());
  ASSERT_FALSE(unpluggedSignals.empty());
  ASSERT_TRUE(Drive(running, kEscOutput, kRunningValue)) << Log();

  ASSERT_TRUE(StartRecording("unplugged during the run")) << Log();
  const int64_t recordingStart = Nanos(std::chrono::system_clock::now());
  ASSERT_TRUE(WaitForRecordedAfter(recordingStart + Nanos(300ms))) << Log();
  ASSERT_TRUE(TakeSample()) << Log();
  ASSERT_TRUE(Recorder().is_continuous_recording());
  EXPECT_FALSE(GetCore().has_cutoff_active()) << GetCore().DebugString();

  // ---- The second board is unplugged.
  const std::size_t before = running.Targets(kEscOutput).size();
  unplugged.Emulator().Vanish();
  const int64_t unpluggedAt = Nanos(std::chrono::system_clock::now());
  ASSERT_TRUE(running.WaitForTarget(kEscOutput, true, kEscCutoffValue, before)) << Log();
  const auto condition = WaitForCutoff();
  ASSERT_TRUE(condition) << Log();
  EXPECT_EQ(condition->type(), pb::HARDWARE_DISCONNECTED) << condition->DebugString();
  EXPECT_FALSE(condition->has_cutoff_trigger_signal());
  // The Core names the board that went, and only that one.
  EXPECT_TRUE(Eventually([&] { return CountInLog(unplugged.Path() + ": disconnected port") > 0; })) << Log();
  EXPECT_EQ(CountInLog(running.Path() + ": disconnected port"), 0u) << Log();
  EXPECT_TRUE(Eventually([&] {
    const auto listed = ListedBoard(unplugged);
    return listed && !listed->ready() && listed->disconnected();
  })) << Log();
  const auto stillThere = ListedBoard(running);
  ASSERT_TRUE(stillThere);
  EXPECT_TRUE(stillThere->ready());

  // The test recorded so far is stored.
  auto tests = WaitForTests(1);
  ASSERT_EQ(tests.size(), 1u);
  const pb::Test beforeUnplug = tests.begin()->second;
  EXPECT_EQ(beforeUnplug.title(), kAutomaticSaveTitle);
  EXPECT_EQ(beforeUnplug.manual_samples_count(), 1);
  ASSERT_EQ(beforeUnplug.continuous_segments_size(), 1);
  EXPECT_GT(beforeUnplug.continuous_segments(0).samples_count(), 0u);
  {
    std::set<std::string> paths;
    for (const auto& b : beforeUnplug.boards()) paths.insert(b.path());
    EXPECT_TRUE(paths.contains(running.Path()) && paths.contains(unplugged.Path())) << beforeUnplug.DebugString();
  }
  EXPECT_TRUE(Eventually([&] {
    const pb::TestRecorder recorder = Recorder();
    return !recorder.is_continuous_recording() && recorder.manual_samples_count() == 0 &&
           recorder.continuous_segments_size() == 0;
  })) << Recorder().DebugString();

  // Its rows: both boards' inputs, the unplugged board's up to the moment it
  // went.
  std::vector<pb::SampleGroup> rows;
  ASSERT_TRUE(ReadRows(beforeUnplug.name(), true, rows)) << Log();
  ASSERT_GT(rows.size(), 2u);
  int64_t lastUnplugged = 0;
  int runningRows = 0;
  // The first row opens the segment with every known signal; the last closes
  // it with every signal that had nothing newer.
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
    if (Holds(rows[i], unpluggedSignals)) lastUnplugged = Nanos(rows[i].group_time());
    if (Holds(rows[i], runningSignals)) ++runningRows;
  }
  EXPECT_GT(lastUnplugged, recordingStart) << "no row of the unplugged board";
  EXPECT_LT(lastUnplugged, unpluggedAt + Nanos(1s));
  EXPECT_GT(runningRows, 0);
  std::vector<pb::SampleGroup> manual;
  ASSERT_TRUE(ReadRows(beforeUnplug.name(), false, manual)) << Log();
  ASSERT_EQ(manual.size(), 1u);
  EXPECT_TRUE(Holds(manual[0], unpluggedSignals) && Holds(manual[0], runningSignals)) << manual[0].DebugString();

  // ---- Recording goes on with the remaining board: its samples keep coming.
  ASSERT_TRUE(StartRecording("after the unplugging")) << Log();
  const int64_t restarted = Nanos(std::chrono::system_clock::now());
  ASSERT_TRUE(WaitForRecordedAfter(restarted + Nanos(300ms))) << Log();
  ASSERT_TRUE(TakeSample()) << Log();
  ASSERT_TRUE(StopRecording()) << Log();
  const std::string afterName = Save();
  ASSERT_FALSE(afterName.empty()) << Log();
  tests = WaitForTests(2);
  ASSERT_TRUE(tests.contains(afterName)) << Titles();
  const pb::Test afterUnplug = tests.at(afterName);
  EXPECT_EQ(afterUnplug.title(), "after the unplugging");
  EXPECT_EQ(afterUnplug.manual_samples_count(), 1);
  ASSERT_EQ(afterUnplug.continuous_segments_size(), 1);
  ASSERT_TRUE(ReadRows(afterName, true, rows)) << Log();
  ASSERT_GT(rows.size(), 2u);
  runningRows = 0;
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
    EXPECT_FALSE(Holds(rows[i], unpluggedSignals)) << "a reading of the unplugged board after it went\n"
                                                   << rows[i].DebugString();
    if (Holds(rows[i], runningSignals)) ++runningRows;
  }
  EXPECT_GT(runningRows, 10);
  ASSERT_TRUE(ReadRows(afterName, false, manual)) << Log();
  ASSERT_EQ(manual.size(), 1u);
  EXPECT_TRUE(Holds(manual[0], runningSignals)) << manual[0].DebugString();
  EXPECT_GT(Nanos(manual[0].group_time()), unpluggedAt);
  // The earlier test is still as it was.
  ASSERT_TRUE(tests.contains(beforeUnplug.name()));
  EXPECT_EQ(tests.at(beforeUnplug.name()).title(), kAutomaticSaveTitle);

  // Nothing out of range: the cutoff clears and the output runs again.
  const grpc::Status cleared = ClearCutoff();
  ASSERT_TRUE(cleared.ok()) << cleared.error_message();
  EXPECT_TRUE(Drive(running, kEscOutput, kRunningValue)) << Log();
}

// The Core killed while it records, then started again on the same folder:
// the test stored before is intact, the unfinished recording becomes a test
// of its own, and the settings changed before the kill are still there.
TEST_F(StandFaultTest, CoreKilledMidRecordingRestartsWithNothingLost) {
  constexpr float kUserMax = 35.0F;
  ASSERT_NO_FATAL_FAILURE(StartStand(2, [&] {
    pb::Input limited;
    const grpc::Status set = SetUserMax(Board(0), kThrustInput, kUserMax, &limited);
    ASSERT_TRUE(set.ok()) << set.error_message();
    ASSERT_EQ(limited.max_user_cutoff(), kUserMax);
  }));
  const std::set<std::string> firstSignals = InputSignals(Board(0));
  const std::set<std::string> secondSignals = InputSignals(Board(1));

  // ---- A test recorded and stored.
  ASSERT_TRUE(StartRecording("stored before the kill")) << Log();
  const int64_t storedStart = Nanos(std::chrono::system_clock::now());
  ASSERT_TRUE(WaitForRecordedAfter(storedStart + Nanos(300ms))) << Log();
  ASSERT_TRUE(TakeSample()) << Log();
  ASSERT_TRUE(StopRecording()) << Log();
  const std::string stored = Save();
  ASSERT_FALSE(stored.empty()) << Log();
  ASSERT_EQ(WaitForTests(1).count(stored), 1u) << Titles();
  std::vector<pb::SampleGroup> storedRows;
  std::vector<pb::SampleGroup> storedManual;
  ASSERT_TRUE(ReadRows(stored, true, storedRows)) << Log();
  ASSERT_TRUE(ReadRows(stored, false, storedManual)) << Log();
  ASSERT_EQ(storedManual.size(), 1u);

  // ---- A second recording runs for a few seconds, with a manual sample.
  ASSERT_TRUE(StartRecording("cut short by a kill")) << Log();
  const int64_t cutStart = Nanos(std::chrono::system_clock::now());
  ASSERT_TRUE(WaitForRecordedAfter(cutStart + Nanos(300ms))) << Log();
  ASSERT_TRUE(TakeSample()) << Log();
  ASSERT_TRUE(WaitForRecordedAfter(cutStart + Nanos(2s))) << Log();
  const pb::TestRecorder beforeKill = Recorder();
  ASSERT_TRUE(beforeKill.is_continuous_recording());
  ASSERT_EQ(beforeKill.manual_samples_count(), 1);

  CoreProcess().Signal(SIGKILL);
  ASSERT_EQ(CoreProcess().Wait(kHangLimit), -SIGKILL);
  const std::filesystem::path config = CoreFolder() / "CoreConfig.bin";
  ASSERT_TRUE(std::filesystem::exists(config));
  EXPECT_GT(std::filesystem::file_size(config), 0u);

  // The boards stay powered; their lines are plugged in again for the new
  // process, as the emulated line ends with the process that held it.
  for (int i = 0; i < 2; ++i) {
    Board(i).Emulator().Vanish();
    const Status back = Board(i).Emulator().Return();
    ASSERT_TRUE(back.ok()) << back.Message();
    Board(i).Emulator().BoardState().SetSensorOverride(kRotationInput, 100);
  }
  RestartCore();
  ASSERT_FALSE(HasFatalFailure()) << EarlierLog();
  StartHeartbeat();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(WaitForOutput(Board(i), kEscOutput)) << Log();
  EXPECT_EQ(CountInLog("Unfinished test recording found in"), 1u) << Log();

  // ---- Both tests are listed: the stored one as it was, the cut one recovered.
  const auto tests = WaitForTests(2);
  ASSERT_TRUE(tests.contains(stored)) << Titles();
  EXPECT_EQ(tests.at(stored).title(), "stored before the kill");
  EXPECT_EQ(tests.at(stored).manual_samples_count(), 1);
  EXPECT_EQ(tests.at(stored).continuous_segments_size(), 1);
  std::string recovered;
  for (const auto& [name, test] : tests) {
    if (name != stored) recovered = name;
  }
  const pb::Test& cut = tests.at(recovered);
  EXPECT_TRUE(cut.title().starts_with(kRecoveredTitlePrefix)) << cut.title();
  EXPECT_EQ(cut.manual_samples_count(), 1);
  ASSERT_EQ(cut.continuous_segments_size(), 1) << cut.DebugString();
  EXPECT_GT(cut.continuous_segments(0).samples_count(), 0u);

  std::vector<pb::SampleGroup> rows;
  ASSERT_TRUE(ReadRows(stored, true, rows)) << Log();
  ASSERT_EQ(rows.size(), storedRows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].SerializeAsString(), storedRows[i].SerializeAsString()) << "row " << i;
  }
  ASSERT_TRUE(ReadRows(stored, false, rows)) << Log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].SerializeAsString(), storedManual[0].SerializeAsString());

  // The recovered rows: both boards' readings from the start of the
  // recording up to what it had recorded before the kill.
  ASSERT_TRUE(ReadRows(recovered, true, rows)) << Log();
  ASSERT_GT(rows.size(), 2u);
  EXPECT_GE(Nanos(rows.front().group_time()), cutStart - Nanos(1s));
  EXPECT_GE(Nanos(rows.back().group_time()), Nanos(beforeKill.segment().end_time()));
  int firstRows = 0;
  int secondRows = 0;
  for (const auto& row : rows) {
    firstRows += Holds(row, firstSignals) ? 1 : 0;
    secondRows += Holds(row, secondSignals) ? 1 : 0;
  }
  EXPECT_GT(firstRows, 100);
  EXPECT_GT(secondRows, 100);
  ASSERT_TRUE(ReadRows(recovered, false, rows)) << Log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(Holds(rows[0], firstSignals) && Holds(rows[0], secondSignals)) << rows[0].DebugString();

  // ---- The settings survived.
  const pb::Input thrust = GetInput(Board(0).InputName(kThrustInput));
  EXPECT_TRUE(thrust.has_max_user_cutoff()) << thrust.DebugString();
  EXPECT_EQ(thrust.max_user_cutoff(), kUserMax) << thrust.DebugString();
  EXPECT_FALSE(GetInput(Board(1).InputName(kThrustInput)).has_max_user_cutoff());
  // And the restarted Core records again.
  EXPECT_TRUE(Recorder().title().empty());
  EXPECT_FALSE(Recorder().is_continuous_recording());
}

// One board's line carries garbage and torn frames at its full data rate:
// the other board streams on untouched, the damaged board's frames are
// rejected and logged, and its samples come back once the line is clean.
TEST_F(StandFaultTest, GarbageOnOneLineLeavesTheOtherBoardUntouched) {
  constexpr int kDamagedMessages = 80;  // of each kind
  ASSERT_NO_FATAL_FAILURE(StartStand(2));
  StandBoard& clean = Board(0);
  StandBoard& noisy = Board(1);
  const std::string cleanThrust = RawThrustSignal(clean);
  const std::string noisyThrust = RawThrustSignal(noisy);
  const auto driven = Drive(clean, kEscOutput, kRunningValue);
  ASSERT_TRUE(driven) << Log();
  const std::string rejected = ": INVALID CHECKSUM";

  // Sensor-data frames with a wrong checksum, then frames with garbage
  // before them; bursts of garbage besides, between them.
  emulator::AnswerFault corrupt;
  corrupt.message = gen2::msgAppMsgSensorData;
  corrupt.action = emulator::FaultAction::kCorrupt;
  corrupt.count = kDamagedMessages;
  emulator::AnswerFault garble = corrupt;
  garble.action = emulator::FaultAction::kGarble;
  garble.garbageBytes = 48;
  noisy.Emulator().Faults().Add(corrupt);
  noisy.Emulator().Faults().Add(garble);
  int64_t cleanTime = WaitForSampleAfter(cleanThrust, 0);
  int bursts = 0;
  while (!noisy.Emulator().Faults().Rules().empty()) {
    noisy.Emulator().SendGarbage(200);
    ++bursts;
    const uint64_t sent = noisy.Emulator().Stats().sensorMessages;
    ASSERT_TRUE(Eventually([&] { return noisy.Emulator().Stats().sensorMessages >= sent + 4; }));
    // The clean board's readings keep coming meanwhile.
    const int64_t next = WaitForSampleAfter(cleanThrust, cleanTime);
    ASSERT_NE(next, 0) << "the clean board's samples stopped\n" << Log();
    cleanTime = next;
  }
  EXPECT_GT(bursts, 5);
  const int64_t cleanAgain = Nanos(std::chrono::system_clock::now());

  // The damaged frames were rejected on the noisy board's line only.
  EXPECT_GT(CountInLog(noisy.Path() + rejected), 0u) << Log();
  EXPECT_EQ(CountInLog(clean.Path() + rejected), 0u) << Log();
  // The bytes around the garbage are skipped and counted.
  EXPECT_TRUE(Eventually([&] { return CountInLog("Gen.2 protocol dropped") > 0; })) << Log();
  // Its readings come back, and both boards stay ready.
  EXPECT_NE(WaitForSampleAfter(noisyThrust, cleanAgain), 0) << Log();
  EXPECT_NE(WaitForSampleAfter(cleanThrust, cleanAgain), 0) << Log();
  for (StandBoard* board : {&clean, &noisy}) {
    const auto listed = ListedBoard(*board);
    ASSERT_TRUE(listed) << board->Path();
    EXPECT_TRUE(listed->ready()) << listed->DebugString();
  }
  // Nothing was cut off: the clean board's ESC still runs at its value.
  EXPECT_FALSE(GetCore().has_cutoff_active()) << GetCore().DebugString() << "\n" << Log();
  const auto targets = clean.Targets(kEscOutput);
  for (std::size_t i = *driven + 1; i < targets.size(); ++i) {
    EXPECT_FALSE(targets[i].active && targets[i].value == kEscCutoffValue) << "a cutoff reached the clean board";
  }
  EXPECT_EQ(clean.Emulator().Stats().badFrames, 0u);
}

}  // namespace
}  // namespace thraxel::app
