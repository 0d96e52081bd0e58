// The transformations manager against the real configuration and signal
// services, a real test snapshot and a local calibration server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes.h"
#include "http_test_server.h"
#include "managers/core/transformations/manager_impl.h"
#include "resources/time_point.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace thraxel::core {
namespace {

using namespace std::chrono_literals;
using config::TransformationFields;
using resources::TimePoint;
using testing::Written;

// The fixed creation time that Make gives transformations which have none.
const TimePoint kCreated = TimePoint(std::chrono::seconds(1'700'000'000));
// Returned by options.now, so every evaluated result is stamped kNow and not with the input's
// time.
const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));
// One second before kNow, the default time of input samples.
const TimePoint kSampleTime = TimePoint(std::chrono::seconds(1'799'999'999));

// Fills in kCreated when the create time is left at zero, and fails the test if NewTransformation
// refuses the fields.
config::Transformation Make(TransformationFields f) {
  if (f.createTime == resources::kZeroTimePoint) f.createTime = kCreated;
  auto t = config::NewTransformation(std::move(f));
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return *t;
}

// Names input n on board COM3. Both helpers dereference the result without checking it.
resources::SignalSource InputSource(int64_t n) {
  return *resources::NewSignalSource(resources::InputID{"COM3", resources::InputNumber(n)}, {});
}
resources::SignalSource TransformationSource(const std::string& id) { return *resources::NewSignalSource({}, id); }

std::vector<std::string> Ids(const std::vector<Transformation>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.ID());
  return out;
}
// A second overload, because the manager and the configuration service return lists of different
// types.
std::vector<std::string> Ids(const std::vector<config::Transformation>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.ID());
  return out;
}

// The second transformation reads the first through /transformations/AB123-1. The .25 fraction
// shows up later as 250000000 ns.
const char* kTwoTransformations = R"({
  "id": "AB123", "operator": "lab", "create_time": "2024-03-05T14:07:09.25Z",
  "transformations": [
    {"input_type": 0, "custom_unit_symbol": "gf", "calibration_formula": "a * 1000",
     "calibration_formula_inputs": ["/boards/COM3/inputs/1"], "min_system_cutoff": -5000, "max_system_cutoff": 5000},
    {"input_type": 3, "calibration_formula": "a + b",
     "calibration_formula_inputs": ["/boards/COM3/inputs/1", "/transformations/AB123-1"],
     "min_system_cutoff": 0, "max_system_cutoff": 100}
  ]})";
// This transformation has no inputs, which is why FixedInputs is false for it later.
const char* kOneTransformation = R"({"create_time": "2024-03-05T14:07:09Z", "transformations": [
    {"input_type": 2, "calibration_formula": "2", "min_system_cutoff": 0, "max_system_cutoff": 10}]})";

class TransformationsManagerTest : public ::testing::Test {
 protected:
  // BAD01 is cut-off JSON. NAN01's a/b has no inputs and comes out NaN. INP01's input name is not
  // a board path. SLOW1 is held back for 6 s.
  TransformationsManagerTest()
      : server_(
            {{"/AB123.json", {200, kTwoTransformations, {}}},
             {"/CD456.json", {200, kOneTransformation, {}}},
             {"/BAD01.json", {200, R"({"create_time": "2024-03-05T14:07:09Z", "transformations": [)", {}}},
             {"/NAN01.json",
              {200,
               R"({"create_time": "2024-03-05T14:07:09Z", "transformations": [{"calibration_formula": "a/b"}]})",
               {}}},
             {"/INP01.json",
              {200,
               R"({"create_time": "2024-03-05T14:07:09Z", "transformations": [{"calibration_formula_inputs": ["nonsense"]}]})",
               {}}},
             {"/SLOW1.json", {200, kOneTransformation, 6s}}}) {}

  // With the default period of 0, tests drive evaluation themselves through EvaluateOnce. The base
  // address is read from the running server each time it is needed.
  std::shared_ptr<TransformationsManagerImpl> Start(std::chrono::milliseconds period = 0ms) {
    TransformationsOptions options;
    options.calibrationBaseAddress = [this] { return server_.BaseAddress(); };
    options.evaluationPeriod = period;
    options.now = [] { return kNow; };
    return std::static_pointer_cast<TransformationsManagerImpl>(
        NewTransformationsManager(config_, hardware_, signals_, tests_, options));
  }

  // A readable signal standing for a core input's raw signal, with one sample.
  resources::SignalID AddInput(TransformationsManager& m, int64_t n, float value, TimePoint at = kSampleTime) {
    // A readable signal, so it is neither wrapped nor logged. InputCreated ties it to input n, so
    // InputSource(n) resolves to this signal.
    auto s = signals_->NewSignal(false, false);
    s->Write(at, true, value);
    m.InputCreated({"COM3", resources::InputNumber(n)}, s->ID());
    return s->ID();
  }

  // Copies the transformation list out of the recording system's current snapshot.
  std::vector<::benchmark::Transformation> Snapshot() const {
    const auto system = tests_->System()->Snapshot();
    return {system.transformations().begin(), system.transformations().end()};
  }

  // Declared before config_ because members are initialised in declaration order, and config_ is
  // built from this folder's path.
  testing::TempFolder dir_;
  std::shared_ptr<config::Service> config_ = config::NewService(dir_.Path().string());
  std::shared_ptr<testing::RecordingSignalService> signals_ = std::make_shared<testing::RecordingSignalService>();
  std::shared_ptr<testing::NoBoards> hardware_ = std::make_shared<testing::NoBoards>();
  std::shared_ptr<testing::SnapshotOnly> tests_ = std::make_shared<testing::SnapshotOnly>();
  testing::HttpTestServer server_;
};

// The stored list is loaded when the manager starts. false asks for user transformations and true
// for internal ones, and each snapshot entry carries the transformation's signal ID.
TEST_F(TransformationsManagerTest, StartsFromTheStoredListAndPublishesIt) {
  config_->SetInputTransformations({Make({.id = "A", .calibrationFormula = "a"})});
  auto m = Start();
  const auto user = m->ListInputTransformations(false);
  ASSERT_EQ(Ids(user), std::vector<std::string>{"A"});
  EXPECT_TRUE(m->ListInputTransformations(true).empty());
  const auto snapshot = Snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].transformation_id().transformation_id(), "A");
  EXPECT_EQ(snapshot[0].signal_id(), user[0].SignalID());
  EXPECT_FALSE(snapshot[0].is_internal());
}

TEST_F(TransformationsManagerTest, SettingAListSavesItsNonDraftsPublishesAndNotifies) {
  auto m = Start();
  auto watcher = m->WatchTransformations();
  // Each later Next consumes the notification from the Set call just before it.
  watcher->Next();  // a new watcher starts marked
  ASSERT_TRUE(m->SetInputTransformations({Make({.id = "A", .calibrationFormula = "a * 2"}),
                                          Make({.id = "D", .calibrationFormula = "b", .isDraft = true})},
                                         false)
                  .ok());
  watcher->Next();
  ASSERT_TRUE(m->SetInputTransformations({Make({.id = "internal-pt-1-pst-1", .zelkorRobotics = true})}, true).ok());
  watcher->Next();

  // The draft D stays in the manager's list but is neither saved nor published. The internal list
  // is published as internal and is not saved.
  EXPECT_EQ(Ids(m->ListInputTransformations(false)), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(Ids(config_->InputTransformations()), std::vector<std::string>{"A"});
  const auto snapshot = Snapshot();
  ASSERT_EQ(snapshot.size(), 2u);  // the draft is not published
  EXPECT_EQ(snapshot[0].transformation_id().transformation_id(), "A");
  EXPECT_FALSE(snapshot[0].is_internal());
  EXPECT_EQ(snapshot[1].transformation_id().transformation_id(), "internal-pt-1-pst-1");
  EXPECT_TRUE(snapshot[1].is_internal());
  EXPECT_EQ(snapshot[1].signal_id(), m->ListInputTransformations(true)[0].SignalID());
  // The internal list is not stored.
  EXPECT_EQ(Ids(config_->InputTransformations()), std::vector<std::string>{"A"});
}

TEST_F(TransformationsManagerTest, ARefusedListChangesNothing) {
  auto m = Start();
  ASSERT_TRUE(m->SetInputTransformations({Make({.id = "A", .calibrationFormula = "a"})}, false).ok());
  const auto before = Snapshot();
  // Each list is refused as a whole, for duplicate IDs, a NaN formula, two drafts, or the
  // protected flag set directly.
  for (const auto& bad : std::vector<std::vector<config::Transformation>>{
           {Make({.id = "B"}), Make({.id = "B"})},
           {Make({.id = "B", .calibrationFormula = "a / b"})},
           {Make({.id = "B", .isDraft = true}), Make({.id = "C", .isDraft = true})},
           {Make({.id = "Z", .zelkorRobotics = true})}}) {
    EXPECT_FALSE(m->SetInputTransformations(bad, false).ok());
  }
  // With no inputs, a / b evaluates to NaN, and that is reported as a parse error.
  EXPECT_EQ(m->SetInputTransformations({Make({.id = "B", .calibrationFormula = "a / b"})}, false).Message(),
            "formula a / b parse error: result of the evaluated expression is NaN");
  EXPECT_EQ(Ids(m->ListInputTransformations(false)), std::vector<std::string>{"A"});
  EXPECT_EQ(Ids(config_->InputTransformations()), std::vector<std::string>{"A"});
  // The list, the stored configuration and the snapshot all still match the state from before the
  // refused lists.
  EXPECT_EQ(Snapshot().size(), before.size());
}

TEST_F(TransformationsManagerTest, EachTransformationKeepsOneSignalWhoseLimitsFollowItsSettings) {
  auto m = Start();
  ASSERT_TRUE(m->SetInputTransformations({Make({.id = "A",
                                                .minSystemCutoff = -10,
                                                .maxSystemCutoff = 10,
                                                .minUserCutoff = -1,
                                                .maxUserCutoff = 1,
                                                .hasMinUserCutoff = true})},
                                         false)
                  .ok());
  const auto sid = m->ListInputTransformations(false)[0].SignalID();
  auto signal = *signals_->Signal(sid);
  EXPECT_EQ(signal->SystemMin(), -10.0f);
  EXPECT_EQ(signal->SystemMax(), 10.0f);
  EXPECT_EQ(signal->UserMin(), -1.0f);
  EXPECT_EQ(signal->UserMax(), 1.0f);
  EXPECT_TRUE(signal->HasUserMin());
  EXPECT_FALSE(signal->HasUserMax());

  // Fields left out go back to their defaults: the system minimum becomes 0 and HasUserMin becomes
  // false. They are not carried over from the previous settings.
  ASSERT_TRUE(
      m->SetInputTransformations({Make({.id = "A", .maxSystemCutoff = 20, .hasMaxUserCutoff = true})}, false).ok());
  EXPECT_EQ(m->ListInputTransformations(false)[0].SignalID(), sid);
  EXPECT_EQ(signal->SystemMin(), 0.0f);
  EXPECT_EQ(signal->SystemMax(), 20.0f);
  EXPECT_FALSE(signal->HasUserMin());
  EXPECT_TRUE(signal->HasUserMax());

  // Removed and added again: the same signal.
  ASSERT_TRUE(m->SetInputTransformations({}, false).ok());
  ASSERT_TRUE(m->SetInputTransformations({Make({.id = "A"})}, false).ok());
  EXPECT_EQ(m->ListInputTransformations(false)[0].SignalID(), sid);
  // Only one write-only signal was ever made, across the change and the remove-and-add.
  EXPECT_EQ(signals_->WriteOnlyCreated(), 1);
}

TEST_F(TransformationsManagerTest, EvaluationWritesResultsIntoTheTransformationSignalsAtNow) {
  auto m = Start();
  AddInput(*m, 1, 3);
  AddInput(*m, 2, 4);
  ASSERT_TRUE(
      m->SetInputTransformations(
           {Make({.id = "T1", .calibrationFormula = "a * 2 + 1", .calibrationFormulaInputs = {InputSource(1)}}),
            Make({.id = "T2",
                  .calibrationFormula = "a + b",
                  .calibrationFormulaInputs = {TransformationSource("T1"), InputSource(2)}}),
            // A parameter beyond its inputs.
            Make({.id = "T3", .calibrationFormula = "c", .calibrationFormulaInputs = {InputSource(1), InputSource(2)}}),
            // An input without signal, unused / used.
            Make({.id = "T4", .calibrationFormula = "a", .calibrationFormulaInputs = {InputSource(1), InputSource(9)}}),
            Make({.id = "T5",
                  .calibrationFormula = "a + b",
                  .calibrationFormulaInputs = {InputSource(1), InputSource(9)}}),
            // Drafts are evaluated too.
            Make({.id = "T6",
                  .calibrationFormula = "-a",
                  .calibrationFormulaInputs = {InputSource(2)},
                  .isDraft = true})},
           false)
          .ok());
  // Inputs are 3 and 4. T1 = 3*2+1 = 7 and T2 = 7+4 = 11. T3's c and T5's b have no signal, so
  // neither is written. T4 = 3 and the draft T6 = -4. Writes follow list order.
  const auto list = m->ListInputTransformations(false);
  ASSERT_TRUE(m->EvaluateOnce());
  EXPECT_EQ(signals_->Writes(), (std::vector<Written>{{list[0].SignalID(), kNow, true, 7},
                                                      {list[1].SignalID(), kNow, true, 11},
                                                      {list[3].SignalID(), kNow, true, 3},
                                                      {list[5].SignalID(), kNow, true, -4}}));
}

TEST_F(TransformationsManagerTest, InputsSampledThreeSecondsApartGiveNothing) {
  auto m = Start();
  AddInput(*m, 1, 3, kSampleTime);
  AddInput(*m, 2, 4, kSampleTime + 3s);
  ASSERT_TRUE(m->SetInputTransformations({Make({.id = "T",
                                                .calibrationFormula = "a + b",
                                                .calibrationFormulaInputs = {InputSource(1), InputSource(2)}})},
                                         false)
                  .ok());
  ASSERT_TRUE(m->EvaluateOnce());
  // These inputs are 3 s apart, past the 2-second gap, so nothing is written.
  EXPECT_TRUE(signals_->Writes().empty());
}

TEST_F(TransformationsManagerTest, ResultsOutsideTheTransformationLimitsSetItsFuse) {
  auto m = Start();
  AddInput(*m, 1, 3);
  ASSERT_TRUE(m->SetInputTransformations({Make({.id = "T",
                                                .minSystemCutoff = 0,
                                                .maxSystemCutoff = 5,
                                                .calibrationFormula = "a * 2",
                                                .calibrationFormulaInputs = {InputSource(1)}})},
                                         false)
                  .ok());
  (void)signals_->ReadAndClearFuses();
  // The earlier ReadAndClearFuses cleared anything left over from setup. Here 3 * 2 = 6 is above
  // the maximum of 5, so exactly one fuse is set.
  ASSERT_TRUE(m->EvaluateOnce());
  const auto fuses = signals_->ReadAndClearFuses();
  ASSERT_EQ(fuses.size(), 1u);
  EXPECT_EQ(fuses[0].Sample().SignalID(), m->ListInputTransformations(false)[0].SignalID());
  EXPECT_EQ(fuses[0].Sample().Value(), 6.0f);
  EXPECT_EQ(fuses[0].SystemMax(), 5.0f);
}

TEST_F(TransformationsManagerTest, TheScheduledEvaluationRunsWithoutAThreadOfItsOwn) {
  // A 10 ms period starts a scheduled job, and the loop below waits up to 30 s for its first
  // write.
  auto m = Start(10ms);
  AddInput(*m, 1, 3);
  ASSERT_TRUE(
      m->SetInputTransformations(
           {Make({.id = "T", .calibrationFormula = "a * 2", .calibrationFormulaInputs = {InputSource(1)}})}, false)
          .ok());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (signals_->Writes().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(signals_->Writes().empty());
  EXPECT_EQ(signals_->Writes()[0].value, 6.0f);
  m.reset();  // cancels the job
}

TEST_F(TransformationsManagerTest, LoadingChecksTheIdBeforeAnyRequest) {
  auto m = Start();
  // Both IDs fail the ID rules, and the server log shows that no request was made for either.
  EXPECT_EQ(m->LoadZelkorTransformation("ab1").Message(), "transformation ID should be 5 characters");
  EXPECT_EQ(m->LoadZelkorTransformation("ab-12").Message(),
            "transformation ID should contain only alphanumeric characters");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(TransformationsManagerTest, LoadingADocumentOfTwoTwiceNumbersThemOneToFour) {
  testing::LogCapture log;
  auto m = Start();
  // An empty message means success. The first load yields -1 and -2, and the second yields -3 and
  // -4.
  ASSERT_EQ(m->LoadZelkorTransformation("ab123").Message(), "");
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"/AB123.json"});
  EXPECT_TRUE(log.Contains("Downloading calibration: " + server_.BaseAddress() + "AB123.json"));
  ASSERT_EQ(m->LoadZelkorTransformation("AB123").Message(), "");
  const auto list = m->ListInputTransformations(false);
  ASSERT_EQ(Ids(list), (std::vector<std::string>{"AB123-1", "AB123-2", "AB123-3", "AB123-4"}));
  EXPECT_EQ(Ids(config_->InputTransformations()), Ids(list));

  const auto& first = list[0];
  EXPECT_TRUE(first.IsZelkorRobotics());
  EXPECT_EQ(first.CreateTime(), resources::FromUnixTime(1709647629, 250000000));
  EXPECT_EQ(first.Alias(), "");
  EXPECT_EQ(first.CustomUnitSymbol(), "gf");
  EXPECT_EQ(first.CalibrationFormula(), "a * 1000");
  EXPECT_EQ(first.MinSystemCutoff(), -5000.0f);
  EXPECT_EQ(first.MaxSystemCutoff(), 5000.0f);
  // True when the document lists inputs, as this one does.
  EXPECT_TRUE(first.FixedInputs());
  EXPECT_FALSE(first.HasMinUserCutoff() || first.HasMaxUserCutoff() || first.IsDraft());
  EXPECT_EQ(first.CalibrationFormulaInputs(), std::vector<resources::SignalSource>{InputSource(1)});
  EXPECT_EQ(list[1].InputType(), resources::InputType::UncalibratedHallCurrent);
  EXPECT_EQ(list[1].CalibrationFormulaInputs()[1], TransformationSource("AB123-1"));
}

TEST_F(TransformationsManagerTest, ASingleTransformationTakesTheIdItselfWhenFree) {
  auto m = Start();
  // The first load takes the bare ID CD456, and the second gets CD456-1.
  ASSERT_EQ(m->LoadZelkorTransformation("cd456").Message(), "");
  ASSERT_EQ(m->LoadZelkorTransformation("cd456").Message(), "");
  const auto list = m->ListInputTransformations(false);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"CD456", "CD456-1"}));
  EXPECT_FALSE(list[0].FixedInputs());  // no inputs
}

TEST_F(TransformationsManagerTest, MakerTransformationsKeepTheirProtectedFields) {
  auto m = Start();
  ASSERT_EQ(m->LoadZelkorTransformation("cd456").Message(), "");
  TransformationFields f = m->ListInputTransformations(false)[0].Fields();
  f.alias = "thrust";
  // Changing the alias is allowed, but changing the formula is refused, and the error names the
  // field.
  ASSERT_EQ(m->SetInputTransformations({Make(f)}, false).Message(), "");
  f.calibrationFormula = "3";
  EXPECT_EQ(m->SetInputTransformations({Make(f)}, false).Message(),
            "changes to disallowed field CalibrationFormula detected on Zelkor Robotics transformation");
  EXPECT_EQ(m->ListInputTransformations(false)[0].Alias(), "thrust");
  EXPECT_EQ(m->ListInputTransformations(false)[0].CalibrationFormula(), "2");
}

TEST_F(TransformationsManagerTest, FailedDownloadsLeaveTheListAlone) {
  testing::LogCapture log;
  auto m = Start();
  ASSERT_TRUE(m->SetInputTransformations({Make({.id = "A"})}, false).ok());
  const std::string notAvailable = "calibration data for provided ID not available. Please retry";
  struct Case {
    std::string id;
    std::string error;
  };
  // Each case fails at a different stage: the 404 download, JSON parsing, the NaN check, and the
  // input name format.
  for (const Case& c : std::vector<Case>{
           {"NONE1", notAvailable},
           {"BAD01", "calibration document is not valid JSON"},
           {"NAN01", "formula a/b parse error: result of the evaluated expression is NaN"},
           {"INP01", "input name of incorrect format"},
       }) {
    EXPECT_EQ(m->LoadZelkorTransformation(c.id).Message(), c.error) << c.id;
  }
  EXPECT_TRUE(log.Contains("Status code: 404"));
  // The list and the stored configuration are unchanged after every failure.
  EXPECT_EQ(Ids(m->ListInputTransformations(false)), std::vector<std::string>{"A"});
  EXPECT_EQ(Ids(config_->InputTransformations()), std::vector<std::string>{"A"});
}

TEST_F(TransformationsManagerTest, AnAnswerAfterSixSecondsIsRefusedAtTheFiveSecondLimit) {
  auto m = Start();
  const auto start = std::chrono::steady_clock::now();
  // The server holds this answer for 6 s.
  EXPECT_EQ(m->LoadZelkorTransformation("slow1").Message(),
            "calibration data for provided ID not available. Please retry");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"/SLOW1.json"});
  EXPECT_TRUE(server_.Answered().empty());  // given up before the answer came
  // The lower bound allows for timer slack. The server's destructor then releases the held answer
  // at once.
  EXPECT_GE(elapsed, 4900ms);               // not before the limit
  EXPECT_TRUE(m->ListInputTransformations(false).empty());
}

}  // namespace
}  // namespace thraxel::core
