// One session at the stand, as an operator runs it from the desktop client:
// two emulated boards and a simulated one come up, an input is tared and
// limited, the ESC is driven by hand and by a timed sequence while a test is
// recorded, the test is read back, and a calibration formula adds a signal.
// Every step is checked from both ends: the API's answers and what the
// emulated boards received or sent.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "services/recording/timestamp_conversion.h"
#include "stand_fixture.h"
#include "support/eventually.h"

namespace thraxel::app {
namespace {

using namespace std::chrono_literals;
using thraxel::testing::Eventually;

constexpr uint8_t kVoltageInput = 3;
constexpr uint8_t kEscReadbackInput = 6;  // the board reads its ESC output back
constexpr float kThrustReading = 3.0F;    // held on the first board's thrust sensor
constexpr float kVoltageReading = 24.0F;  // held on the second board's voltage sensor
constexpr float kThrustUserMax = 40.0F;
// Hand-driven ESC values, then the steps of the timed sequence: all well inside
// the PWM range, and low enough that no reading nears a limit.
const std::vector<float> kDriven = {1100, 1250, 1400};
const std::vector<float> kSteps = {1150, 1300, 1450};

google::protobuf::Timestamp At(std::chrono::system_clock::time_point time) {
  google::protobuf::Timestamp stamp;
  ::thraxel::recording::ToProto(time, &stamp);
  return stamp;
}

bool Near(float value, float expected, float tolerance = 0.5F) { return std::fabs(value - expected) <= tolerance; }

// Whether `values` holds each of `expected`, in that order (other values may
// come between them).
bool HoldsInOrder(const std::vector<float>& values, const std::vector<float>& expected) {
  auto at = values.begin();
  for (float wanted : expected) {
    at = std::find_if(at, values.end(), [&](float v) { return Near(v, wanted); });
    if (at == values.end()) return false;
  }
  return true;
}

std::string Join(const std::vector<float>& values) {
  std::string text;
  for (float v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
  return text;
}

class StandSessionTest : public StandTest {
 protected:
  pb::ListInputsResponse ListInputs() {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::ListInputsResponse inputs;
    const grpc::Status status = Api().ListInputs(&context, {}, &inputs);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return inputs;
  }

  std::optional<pb::Input> FindInput(const std::string& name) {
    const pb::ListInputsResponse inputs = ListInputs();
    for (const auto& input : inputs.inputs()) {
      if (input.name() == name) return input;
    }
    return std::nullopt;
  }

  std::optional<pb::Output> FindOutput(const std::string& name) {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::ListOutputsResponse outputs;
    const grpc::Status status = Api().ListOutputs(&context, {}, &outputs);
    EXPECT_TRUE(status.ok()) << status.error_message();
    for (const auto& output : outputs.outputs()) {
      if (output.name() == name) return output;
    }
    return std::nullopt;
  }

  // The titles of the stored tests, for failure messages.
  std::string StoredTitles() {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::ListTestsResponse tests;
    if (!Api().ListTests(&context, {}, &tests).ok()) return "(ListTests failed)";
    std::string titles;
    for (const auto& test : tests.tests()) titles += "\"" + test.title() + "\" ";
    return titles;
  }

  // One page of a test's rows; the call's status.
  grpc::Status Page(const std::string& test, bool continuous, std::optional<std::chrono::milliseconds> step,
                    pb::ListTestSamplesResponse* page) {
    pb::ListTestSamplesRequest request;
    request.set_test_name(test);
    request.set_continuous_recording(continuous);
    request.set_continuous_segment_index(0);
    request.set_page_size(1000);
    if (step) request.mutable_resample_step_duration()->set_nanos(static_cast<int32_t>(step->count() * 1'000'000));
    grpc::ClientContext context;
    SetDeadline(context);
    page->Clear();
    return Api().ListTestData(&context, request, page);
  }
};

// The values of one signal along a test's rows, in row order.
std::vector<float> Column(const pb::ListTestSamplesResponse& page, const std::string& signal) {
  std::vector<float> values;
  for (const auto& group : page.sample_groups()) {
    for (const auto& sample : group.samples()) {
      if (sample.signal_name() == signal) values.push_back(sample.value());
    }
  }
  return values;
}

TEST_F(StandSessionTest, AStandSessionFromTheBoardsToTheRecordedTest) {
  // ---- The stand comes up: two boards on serial lines, one simulated board.
  AddBoards(2);
  StandBoard& first = Board(0);
  StandBoard& second = Board(1);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  StartCore();
  StartHeartbeat();
  ASSERT_TRUE(WaitForOutput(first, kEscOutput)) << Log();
  ASSERT_TRUE(WaitForOutput(second, kEscOutput)) << Log();
  {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::CreateSimulatedBoardResponse created;
    const grpc::Status status = Api().CreateSimulatedBoard(&context, {}, &created);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  std::string simulated;
  ASSERT_TRUE(Eventually([&] {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::ListBoardsResponse boards;
    if (!Api().ListBoards(&context, {}, &boards).ok()) return false;
    for (const auto& b : boards.boards()) {
      if (b.path().starts_with("simulated_") && b.ready()) simulated = b.path();
    }
    return !simulated.empty();
  })) << Log();
  ASSERT_TRUE(WaitForBoardsSettled()) << Log();
  for (StandBoard* board : {&first, &second}) {
    const auto listed = ListedBoard(*board);
    ASSERT_TRUE(listed) << board->Path();
    EXPECT_TRUE(listed->ready());
    EXPECT_TRUE(listed->synchronized()) << listed->synchronisation_error();
  }

  // Every board streams: its inputs have samples.
  first.Emulator().BoardState().SetSensorOverride(kThrustInput, kThrustReading);
  // The emulated tachometer's noise dips below zero at rest, under the
  // input's range: an idle propeller is held at a steady reading instead.
  for (StandBoard* board : {&first, &second}) board->Emulator().BoardState().SetSensorOverride(kRotationInput, 100);
  second.Emulator().BoardState().SetSensorOverride(kVoltageInput, kVoltageReading);
  const pb::ListInputsResponse inputs = ListInputs();
  std::map<std::string, pb::Input> byName;
  for (const auto& input : inputs.inputs()) byName[input.name()] = input;
  const std::string boardPrefixes[] = {first.Name() + "/", second.Name() + "/", "/boards/" + simulated + "/"};
  for (const std::string& prefix : boardPrefixes) {
    const auto input = std::find_if(inputs.inputs().begin(), inputs.inputs().end(),
                                    [&](const pb::Input& i) { return i.name().starts_with(prefix) && i.enabled(); });
    ASSERT_NE(input, inputs.inputs().end()) << "no enabled input listed for " << prefix;
    EXPECT_TRUE(WaitForSample(input->raw_signal_name(), [](const pb::Sample&) { return true; }))
        << "no samples from " << input->name() << "\n"
        << Log();
  }
  ASSERT_TRUE(byName.contains(first.InputName(kThrustInput)));
  const pb::Input thrust = byName.at(first.InputName(kThrustInput));
  EXPECT_EQ(thrust.input_type(), pb::FORCE_FZ);
  ASSERT_TRUE(thrust.has_tare());
  ASSERT_TRUE(byName.contains(second.InputName(kVoltageInput)));
  const pb::Input voltage = byName.at(second.InputName(kVoltageInput));
  ASSERT_TRUE(byName.contains(first.InputName(kEscReadbackInput)));
  const pb::Input readback = byName.at(first.InputName(kEscReadbackInput));

  // ---- The thrust input is tared against the reading it holds, and limited.
  ASSERT_TRUE(WaitForSample(thrust.raw_signal_name(), [](const pb::Sample& s) {
    return Near(s.filtered_value(), kThrustReading, 0.01F);
  })) << Log();
  {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::TareInputsResponse tared;
    const grpc::Status status = Api().TareInputs(&context, {}, &tared);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << Log();
  }
  EXPECT_FALSE(GetCore().inputs_taring());
  const auto taredThrust = FindInput(thrust.name());
  ASSERT_TRUE(taredThrust);
  EXPECT_NEAR(taredThrust->tare_offset(), -kThrustReading, 0.05F);
  EXPECT_TRUE(WaitForSample(thrust.signal_name(), [](const pb::Sample& s) { return Near(s.value(), 0, 0.05F); }))
      << Log();

  pb::Input limited;
  ASSERT_TRUE(SetUserMax(first, kThrustInput, kThrustUserMax, &limited).ok()) << Log();
  EXPECT_TRUE(limited.has_max_user_cutoff());
  EXPECT_EQ(limited.max_user_cutoff(), kThrustUserMax);
  const auto relisted = FindInput(thrust.name());
  ASSERT_TRUE(relisted);
  EXPECT_EQ(relisted->max_user_cutoff(), kThrustUserMax);

  // ---- The ESC is driven by hand through its range; each value reaches the board.
  const auto esc = FindOutput(first.OutputName(kEscOutput));
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->output_type(), pb::ESC);
  EXPECT_EQ(esc->signal_name(), readback.signal_name()) << "the output shows the value its own board reads back";
  const std::string escSignal = readback.signal_name();
  for (float value : kDriven) {
    ASSERT_GE(value, esc->min_system_value());
    ASSERT_LE(value, esc->max_system_value());
  }
  std::optional<std::size_t> last;
  for (float value : kDriven) {
    const auto at = Drive(first, kEscOutput, value);
    ASSERT_TRUE(at) << value << "\n" << Log();
    if (last) {
      EXPECT_GT(*at, *last) << "the commands reach the board in the order given";
    }
    last = at;
    // The board reads its output back, and the Core shows it as the output's signal.
    EXPECT_TRUE(WaitForSample(escSignal, [&](const pb::Sample& s) { return Near(s.value(), value); }))
        << value << "\n"
        << GetCore().DebugString();
  }
  EXPECT_FALSE(GetCore().has_cutoff_active()) << GetCore().DebugString();

  // ---- A test is recorded: continuous data, two manual samples, a timed sequence.
  pb::TestRecorder values;
  values.set_title("stand session");
  values.set_is_continuous_recording(true);
  pb::TestRecorder recording;
  const grpc::Status started = UpdateRecorder(values, {"title", "is_continuous_recording"}, &recording);
  ASSERT_TRUE(started.ok()) << started.error_message();
  EXPECT_EQ(recording.title(), "stand session");
  EXPECT_TRUE(recording.is_continuous_recording());
  EXPECT_TRUE(recording.has_segment());
  ASSERT_TRUE(TakeSample()) << Log();

  const auto start = std::chrono::system_clock::now() + 500ms;
  pb::UpdateTimedActionSequenceRequest sequence;
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    pb::TimedAction* action = sequence.mutable_timed_action_sequence()->add_sequence();
    *action->mutable_action_time() = At(start + 200ms * static_cast<int>(i));
    auto* target = action->add_output_target_actions();
    target->set_output_name(first.OutputName(kEscOutput));
    target->mutable_output_target()->set_active(true);
    target->mutable_output_target()->set_target_value(kSteps[i]);
  }
  sequence.mutable_mask()->add_paths("sequence");
  {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::TimedActionSequence answer;
    const grpc::Status status = Api().UpdateTimedActionSequence(&context, sequence, &answer);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << Log();
    EXPECT_EQ(answer.sequence_size(), static_cast<int>(kSteps.size()));
  }
  // The steps reach the board in order, 200 ms apart on its clock.
  const auto entries = first.WaitForTimedEntries(kEscOutput, kSteps.size());
  ASSERT_EQ(entries.size(), kSteps.size()) << Log();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].value, kSteps[i]) << i;
    if (i > 0) {
      const auto gap = static_cast<int64_t>(entries[i].timeUs - entries[i - 1].timeUs);
      EXPECT_NEAR(gap, 200'000, 1'000) << i;
    }
  }
  // A manual sample records the low-pass filtered value, which follows the
  // reading with a lag: wait for it to pass the value the first sample holds.
  ASSERT_TRUE(WaitForSample(
      escSignal,
      [&](const pb::Sample& s) { return Near(s.value(), kSteps.back()) && s.filtered_value() > kDriven.back(); }))
      << "tests stored meanwhile: " << StoredTitles() << "\n"
      << Log();
  EXPECT_TRUE(Eventually([&] {
    const auto now = FindOutput(first.OutputName(kEscOutput));
    return now && now->output_target().active() && now->output_target().target_value() == kSteps.back();
  })) << Log();
  ASSERT_TRUE(TakeSample()) << Log();

  values.set_is_continuous_recording(false);
  pb::TestRecorder stopped;
  const grpc::Status stopping = UpdateRecorder(values, {"is_continuous_recording"}, &stopped);
  ASSERT_TRUE(stopping.ok()) << stopping.error_message();
  EXPECT_FALSE(stopped.is_continuous_recording());
  // Only this session's changes may end the test: the tare and the limit
  // were set before the recording began.
  ASSERT_EQ(stopped.continuous_segments_size(), 1) << "tests stored meanwhile: " << StoredTitles();
  EXPECT_GT(stopped.continuous_segments(0).samples_count(), 0u);
  EXPECT_EQ(stopped.manual_samples_count(), 2);
  std::string testName;
  {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::SaveTestRecorderResponse saved;
    const grpc::Status status = Api().SaveTestRecorder(&context, {}, &saved);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << Log();
    testName = saved.test_name();
  }
  ASSERT_TRUE(testName.starts_with("/tests/")) << testName;

  // ---- The saved test is listed and reads back.
  {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::ListTestsResponse tests;
    ASSERT_TRUE(Api().ListTests(&context, {}, &tests).ok());
    ASSERT_EQ(tests.tests_size(), 1) << StoredTitles();
    EXPECT_EQ(tests.tests(0).name(), testName);
    EXPECT_EQ(tests.tests(0).title(), "stand session");
    EXPECT_EQ(tests.tests(0).manual_samples_count(), 2);
    EXPECT_EQ(tests.tests(0).continuous_segments_size(), 1);
    std::set<std::string> paths;
    for (const auto& b : tests.tests(0).boards()) paths.insert(b.path());
    EXPECT_TRUE(paths.contains(first.Path()) && paths.contains(second.Path()) && paths.contains(simulated))
        << tests.tests(0).DebugString();
  }

  // The manual rows: two, in time order. A manual sample holds each signal's
  // low-pass filtered value, which lags the steps: the ESC readback rose
  // between the two and stays within the driven range.
  pb::ListTestSamplesResponse manual;
  {
    const grpc::Status status = Page(testName, false, std::nullopt, &manual);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  ASSERT_EQ(manual.sample_groups_size(), 2) << manual.DebugString();
  EXPECT_EQ(manual.rows_count(), 2u);
  EXPECT_TRUE(manual.next_page_token().empty());
  EXPECT_LT(Nanos(manual.sample_groups(0).group_time()), Nanos(manual.sample_groups(1).group_time()));
  const std::vector<float> manualEsc = Column(manual, escSignal);
  ASSERT_EQ(manualEsc.size(), 2u) << manual.DebugString();
  EXPECT_GT(manualEsc[1], manualEsc[0]) << Join(manualEsc);
  for (float v : manualEsc) {
    EXPECT_TRUE(v >= kDriven.front() - 1 && v <= kSteps.back() + 1) << Join(manualEsc);
  }

  // The continuous rows, resampled every 10 ms: once the query has been
  // generated, rows at rising times that went through the sequence's steps in
  // order, with the tared thrust near zero throughout.
  pb::ListTestSamplesResponse continuous;
  grpc::Status read;
  ASSERT_TRUE(Eventually([&] {
    read = Page(testName, true, 10ms, &continuous);
    return !read.ok() || continuous.sample_groups_size() > 0;
  })) << "progress "
      << continuous.progress();
  ASSERT_TRUE(read.ok()) << read.error_message();
  // The recording went on for at least the sequence's 900 ms.
  ASSERT_GT(continuous.sample_groups_size(), 80) << continuous.DebugString();
  int64_t previous = 0;
  for (const auto& group : continuous.sample_groups()) {
    const int64_t time = Nanos(group.group_time());
    ASSERT_GT(time, previous) << "rows at rising times";
    if (previous != 0) {
      EXPECT_EQ(time - previous, 10'000'000) << "rows 10 ms apart";
    }
    previous = time;
  }
  // The first row is the segment's opening boundary, which carries filtered
  // values; the rows after it carry the readings.
  std::vector<float> escColumn = Column(continuous, escSignal);
  ASSERT_GT(escColumn.size(), 1u) << "no column for " << escSignal;
  escColumn.erase(escColumn.begin());
  EXPECT_TRUE(Near(escColumn.front(), kDriven.back())) << Join(escColumn);
  EXPECT_TRUE(HoldsInOrder(escColumn, kSteps)) << Join(escColumn);
  std::vector<float> thrustColumn = Column(continuous, thrust.signal_name());
  ASSERT_GT(thrustColumn.size(), 1u);
  thrustColumn.erase(thrustColumn.begin());
  for (float v : thrustColumn) ASSERT_TRUE(Near(v, 0, 0.1F)) << Join(thrustColumn);

  // ---- A calibration formula over the second board's voltage: its signal
  // shows twice the reading.
  {
    pb::UpdateInputTransformationsRequest request;
    pb::InputTransformation* doubled = request.add_input_transformations();
    doubled->set_transformation_name("/transformations/DOUBLE");
    doubled->set_alias("doubled voltage");
    doubled->set_custom_unit_symbol("V");
    doubled->set_min_system_cutoff(-1000);
    doubled->set_max_system_cutoff(1000);
    doubled->set_calibration_formula("a * 2");
    doubled->add_calibration_formula_inputs(voltage.name());
    grpc::ClientContext context;
    SetDeadline(context);
    pb::UpdateInputTransformationsResponse response;
    const grpc::Status status = Api().UpdateInputTransformations(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << Log();
  }
  std::string transformed;
  {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::ListInputTransformationsResponse listed;
    ASSERT_TRUE(Api().ListInputTransformations(&context, {}, &listed).ok());
    for (const auto& t : listed.input_transformations()) {
      if (t.transformation_name() == "/transformations/DOUBLE") transformed = t.signal_name();
    }
  }
  ASSERT_FALSE(transformed.empty()) << Log();
  std::optional<pb::Sample> latest;
  EXPECT_TRUE(WaitForSample(transformed,
                            [&](const pb::Sample& s) {
                              latest = s;
                              return Near(s.value(), 2 * kVoltageReading, 0.01F);
                            }))
      << (latest ? latest->DebugString() : "no sample") << "\n"
      << Log();

  EXPECT_FALSE(GetCore().has_cutoff_active()) << GetCore().DebugString();
}

}  // namespace
}  // namespace thraxel::app
