/*
 * Builds the latest signal values and stored-test pages with the transformation values added, and
 * hands transformation, powertrain and recorded-test calls on to the manager's services.
 * SignalSamples and LoadTestData both fill a ResolutionTables. SignalSamples fills it from the
 * live inputs, boards and transformations, and LoadTestData fills it from the snapshot stored with
 * the test. ResolveFormulaInputs then turns each formula's signal sources into signal IDs, and
 * AppendTransformedSamples computes the transformation values from the finished tables. Every
 * powertrain call except Powertrains goes through PowertrainsOrError, so each fails when no
 * powertrains manager was made.
 */
#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "benchmark/benchmark.pb.h"
#include "managers/core/manager/manager_impl.h"
#include "managers/core/transformations/append_transformed_samples.h"
#include "resources/input_names.h"
#include "resources/log.h"

namespace thraxel::core {

namespace {

// The lookup tables that turn the formula inputs of transformations into
// signals.
struct ResolutionTables {
  // Parallel with inputSignals: index i of both describes the same input, and DescribeTables reads
  // them with one shared index, so the two must always be pushed together.
  std::vector<resources::InputID> inputIDs;
  std::vector<resources::SignalID> inputSignals;
  // Parallel with transformationSignals and formulas: both builders push one entry to each of the
  // three per transformation in the same pass.
  std::vector<resources::TransformationID> transformationIDs;
  std::vector<resources::SignalID> transformationSignals;
  std::map<std::string, std::string> boardSerialNumbers;  // serial number -> path
  // One entry per transformation, in list order.
  std::vector<std::string> formulas;
  // Filled only by ResolveFormulaInputs, one list per formula in the same order, so formulas[i] is
  // fed by formulaInputs[i].
  std::vector<std::vector<resources::SignalID>> formulaInputs;
};

// Appends one resolved list to formulaInputs per entry of sources, so sources must list the
// transformations in the order they were pushed into formulas. The lookup tables must be complete
// before the call, because each source is resolved against them. The first source that cannot be
// resolved stops the loop and its error is returned. This leaves formulaInputs partly filled, and
// both callers then drop the tables.
Status ResolveFormulaInputs(ResolutionTables& tables,
                            const std::vector<std::vector<resources::SignalSource>>& sources) {
  for (const auto& inputs : sources) {
    std::vector<resources::SignalID> signals;
    signals.reserve(inputs.size());
    for (const resources::SignalSource& source : inputs) {
      Result<resources::SignalID> sid = resources::GetSignalIdFromSignalSource(
          source, tables.inputIDs, tables.boardSerialNumbers, tables.inputSignals, tables.transformationIDs,
          tables.transformationSignals);
      if (!sid.ok()) return sid.error();
      signals.push_back(*sid);
    }
    tables.formulaInputs.push_back(std::move(signals));
  }
  return OkStatus();
}

// Converts a stored snapshot's signal source. The input ID, the transformation ID, both or neither
// may be set, and any error from NewSignalSource for that combination is passed back.
Result<resources::SignalSource> SourceFromSnapshot(const ::benchmark::SignalSource& message) {
  std::optional<resources::InputID> input;
  std::optional<resources::TransformationID> transformation;
  if (message.has_input_id()) {
    input =
        resources::InputID{message.input_id().board_serial_number(), resources::InputNumber(message.input_id().id())};
  }
  if (message.has_transformation_id()) transformation = message.transformation_id().transformation_id();
  return resources::NewSignalSource(std::move(input), std::move(transformation));
}

// Builds the one-line log dump written when a page fails. For example, input number 3 on board
// "B1" mapped to signal 17 shows as " B1/3=17", a transformation "t" on signal 42 as " t=42", and
// each formula in square brackets.
std::string DescribeTables(const ResolutionTables& tables) {
  std::string text = "inputs:";
  for (std::size_t i = 0; i < tables.inputIDs.size(); ++i) {
    // Reads inputSignals with the same index as inputIDs, which relies on the two being the same
    // length.
    text += fmt::format(" {}/{}={}", tables.inputIDs[i].BoardID, tables.inputIDs[i].InputID.Value(),
                        tables.inputSignals[i]);
  }
  text += "; transformations:";
  for (std::size_t i = 0; i < tables.transformationIDs.size(); ++i) {
    text += fmt::format(" {}={}", tables.transformationIDs[i], tables.transformationSignals[i]);
  }
  text += "; formulas:";
  for (const std::string& formula : tables.formulas) text += " [" + formula + "]";
  return text;
}

}  // namespace

// Takes the latest sample of every signal, builds the tables from the live system and runs
// AppendTransformedSamples twice with the same tables. The first run uses the raw values and the
// second the filtered ones, and the two results are paired by index into FilteredSamples.
Result<std::vector<resources::FilteredSample>> ManagerImpl::SignalSamples() {
  const std::vector<resources::FilteredSample> latest = options_.signals->LatestSamples();
  const std::vector<InputPtr> inputs = Inputs();
  // User transformations come first and the internal ones are appended after them, here whatever
  // the developer mode, unlike ListInputTransformations.
  std::vector<Transformation> transformations = options_.transformations->ListInputTransformations(false);
  for (Transformation& t : options_.transformations->ListInputTransformations(true)) {
    transformations.push_back(std::move(t));
  }

  ResolutionTables tables;
  for (const InputPtr& input : inputs) {
    tables.inputIDs.push_back(input->ID());
    auto user = input->UserSignal();
    // An input without a user signal is entered with signal ID 0.
    tables.inputSignals.push_back(user ? user->ID() : 0);
  }
  for (const Transformation& t : transformations) {
    tables.transformationIDs.push_back(t.ID());
    tables.transformationSignals.push_back(t.SignalID());
    tables.formulas.push_back(t.CalibrationFormula());
  }
  for (const BoardPtr& board : Boards()) {
    // A board whose hardware has no handshake yet is left out of the serial-number table. If two
    // boards report the same serial number, the later one in Boards() order overwrites the path.
    if (protocol::HandshakePtr handshake = board->Hardware()->Handshake()) {
      tables.boardSerialNumbers[handshake->SerialNumber()] = board->Path();
    }
  }
  std::vector<std::vector<resources::SignalSource>> sources;
  for (const Transformation& t : transformations) sources.push_back(t.CalibrationFormulaInputs());
  // One formula input that cannot be resolved fails the whole call, and no sample is returned.
  if (Status st = ResolveFormulaInputs(tables, sources); !st) return st.error();

  std::vector<resources::Sample> raw;
  std::vector<resources::Sample> filtered;
  raw.reserve(latest.size());
  filtered.reserve(latest.size());
  for (const resources::FilteredSample& s : latest) {
    raw.push_back(s.Sample());
    // The filtered copy carries the filtered value as its value, so the second
    // AppendTransformedSamples computes the transformations from filtered inputs.
    filtered.emplace_back(s.SignalID(), s.Timestamp(), s.Active(), s.FilteredValue());
  }
  Result<std::vector<resources::Sample>> values =
      AppendTransformedSamples(raw, tables.transformationSignals, tables.formulas, tables.formulaInputs);
  if (!values.ok()) return values.error();
  Result<std::vector<resources::Sample>> filteredValues =
      AppendTransformedSamples(filtered, tables.transformationSignals, tables.formulas, tables.formulaInputs);
  if (!filteredValues.ok()) return filteredValues.error();

  std::vector<resources::FilteredSample> result;
  result.reserve(values->size());
  for (std::size_t i = 0; i < values->size(); ++i) {
    // Where the filtered run returned fewer samples, the raw value stands in for the filtered one.
    // For example, with 5 values and 4 filtered values, index 4 gets its raw value twice.
    const float filteredValue = i < filteredValues->size() ? (*filteredValues)[i].Value() : (*values)[i].Value();
    result.emplace_back((*values)[i], filteredValue);
  }
  return result;
}

// ---- Transformations ----------------------------------------------------------

std::vector<Transformation> ManagerImpl::ListInputTransformations() {
  // Internal transformations (listed with true) are added only in developer mode.
  std::vector<Transformation> list = options_.transformations->ListInputTransformations(false);
  if (state_->Developer()) {
    for (Transformation& t : options_.transformations->ListInputTransformations(true)) list.push_back(std::move(t));
  }
  return list;
}

Status ManagerImpl::SetInputTransformations(const std::vector<config::Transformation>& transformations) {
  std::unordered_set<std::string> internal;
  // Collects the IDs of the internal transformations so that incoming entries with those IDs can
  // be dropped.
  for (const Transformation& t : options_.transformations->ListInputTransformations(true)) internal.insert(t.ID());
  std::vector<config::Transformation> user;
  user.reserve(transformations.size());
  for (const config::Transformation& t : transformations) {
    if (!internal.contains(t.ID())) user.push_back(t);
  }
  // Only the client's own entries are stored, as the user set. For example, with the internal IDs
  // {"a"}, a request for ["a", "b"] stores only "b".
  return options_.transformations->SetInputTransformations(user, false);
}

Status ManagerImpl::LoadZelkorTransformation(const std::string& id) {
  return options_.transformations->LoadZelkorTransformation(id);
}

// ---- Powertrains --------------------------------------------------------------

Result<std::shared_ptr<PowertrainsManager>> ManagerImpl::PowertrainsOrError() const {
  // Without a powertrains manager, every call routed through here fails with this message, while
  // Powertrains() returns an empty list instead.
  if (!powertrains_) return Error("invalid powertrain id");
  return powertrains_;
}

std::vector<PowertrainPtr> ManagerImpl::Powertrains() {
  if (!powertrains_) return {};
  return powertrains_->Powertrains();
}

Result<PowertrainPtr> ManagerImpl::Powertrain(PowertrainID id) {
  auto p = PowertrainsOrError();
  if (!p.ok()) return p.error();
  return (*p)->Powertrain(id);
}

Status ManagerImpl::SetPowertrainInput(PowertrainID id, PowertrainInputType slot,
                                       std::optional<resources::SignalSource> source) {
  auto p = PowertrainsOrError();
  if (!p.ok()) return p.error();
  return (*p)->SetPowertrainInput(id, slot, std::move(source));
}

Status ManagerImpl::RemovePowertrainInput(PowertrainID id, PowertrainInputType slot) {
  auto p = PowertrainsOrError();
  if (!p.ok()) return p.error();
  return (*p)->RemovePowertrainInput(id, slot);
}

Status ManagerImpl::SetPowertrainOutput(PowertrainID id, const OutputID& output) {
  auto p = PowertrainsOrError();
  if (!p.ok()) return p.error();
  return (*p)->SetPowertrainOutput(id, output);
}

Status ManagerImpl::RemovePowertrainOutput(PowertrainID id) {
  auto p = PowertrainsOrError();
  if (!p.ok()) return p.error();
  return (*p)->RemovePowertrainOutput(id);
}

Status ManagerImpl::SetPowertrainExtraInputs(PowertrainID id, const std::vector<resources::SignalSource>& sources) {
  auto p = PowertrainsOrError();
  if (!p.ok()) return p.error();
  return (*p)->SetPowertrainExtraInputs(id, sources);
}

Status ManagerImpl::SetPowertrainExtraOutputs(PowertrainID id, const std::vector<OutputID>& outputs) {
  auto p = PowertrainsOrError();
  if (!p.ok()) return p.error();
  return (*p)->SetPowertrainExtraOutputs(id, outputs);
}

Status ManagerImpl::SetPowertrainComponentTitle(PowertrainID id, PowertrainComponentType type,
                                                const std::string& title) {
  auto p = PowertrainsOrError();
  if (!p.ok()) return p.error();
  return (*p)->SetPowertrainComponentTitle(id, type, title);
}

Status ManagerImpl::ClearPowertrain(PowertrainID id) {
  auto p = PowertrainsOrError();
  if (!p.ok()) return p.error();
  return (*p)->ClearPowertrain(id);
}

// ---- Recorded tests -----------------------------------------------------------

std::shared_ptr<recording::Recorder> ManagerImpl::BenchmarkBuilder() { return options_.tests->Recorder(); }

// Does nothing when the tests service has no system snapshot. Otherwise it writes the current
// snapshot record of each input and each output of every board.
void ManagerImpl::RefreshSystemSnapshot() {
  auto system = options_.tests->System();
  if (!system) return;
  // Records equal to those held change nothing, so the recorder sees no change.
  for (const BoardPtr& board : Boards()) {
    for (const InputPtr& input : board->Inputs()) system->SetInput(input->SnapshotRecord());
    for (const OutputPtr& output : board->Outputs()) system->SetOutput(output->SnapshotRecord());
  }
}

std::vector<std::shared_ptr<recording::StoredTest>> ManagerImpl::ListTests() {
  return options_.tests->ListBenchmarks();
}

Result<std::shared_ptr<recording::StoredTest>> ManagerImpl::Test(const std::string& uuid) {
  return options_.tests->Test(uuid);
}

Status ManagerImpl::DeleteTest(const std::string& uuid) { return options_.tests->DeleteBenchmark(uuid); }

Result<TestDataPage> ManagerImpl::LoadTestData(const std::string& testUuid, bool continuous, int continuousSegmentIndex,
                                               std::chrono::nanoseconds resampleStep, int pageSize,
                                               const std::string& nextPageToken, float lowPassFilterCutoffHz) {
  // A test that cannot be found fails the call before any data is read.
  Result<std::shared_ptr<recording::StoredTest>> test = options_.tests->Test(testUuid);
  if (!test.ok()) return test.error();
  const int32_t version = (*test)->Version();
  // Only format version 1 is read. Version 0 and any other version are refused with different
  // messages.
  if (version == 0) {
    return Error(
        "the file format for this data is incompatible with the current version of the Thraxel Software. Use "
        "version 1.9.8 to read this data");
  }
  if (version != 1) {
    return Error(
        "the file format for this data is incompatible with the current version of the Thraxel Software. Contact "
        "customer support for assistance");
  }

  TestDataPage page;
  // Continuous pages report their generation progress in percentage, while manual pages leave it
  // at 0.
  if (continuous) {
    auto data = options_.tests->LoadContinuousBenchmarkData(testUuid, continuousSegmentIndex, resampleStep, pageSize,
                                                            nextPageToken, lowPassFilterCutoffHz);
    if (!data.ok()) return data.error();
    page.groups = std::move(data->groups);
    page.nextPageToken = std::move(data->nextPageToken);
    page.percentage = data->progress;
    page.rowCount = data->totalCount;
  } else {
    auto data = options_.tests->LoadManualBenchmarkData(testUuid, pageSize, nextPageToken);
    if (!data.ok()) return data.error();
    page.groups = std::move(data->groups);
    page.nextPageToken = std::move(data->nextPageToken);
    page.rowCount = data->totalCount;
  }

  // The tables come from the snapshot stored with the test, not from the live boards, so the
  // formulas are resolved against the inputs, boards and transformations that the snapshot
  // records.
  const ::benchmark::System snapshot = (*test)->Snapshot();
  ResolutionTables tables;
  for (const ::benchmark::Input& input : snapshot.inputs()) {
    tables.inputIDs.push_back(
        resources::InputID{input.id().board_serial_number(), resources::InputNumber(input.id().id())});
    tables.inputSignals.push_back(input.signal_id());
  }
  for (const ::benchmark::Board& board : snapshot.boards()) {
    tables.boardSerialNumbers[board.serial_number()] = board.path();
  }
  std::vector<std::vector<resources::SignalSource>> sources;
  for (const ::benchmark::Transformation& t : snapshot.transformations()) {
    tables.transformationIDs.push_back(t.transformation_id().transformation_id());
    tables.transformationSignals.push_back(t.signal_id());
    tables.formulas.push_back(t.calibration_formula());
    std::vector<resources::SignalSource> inputs;
    for (const ::benchmark::SignalSource& message : t.calibration_formula_inputs()) {
      Result<resources::SignalSource> source = SourceFromSnapshot(message);
      // A stored source that cannot be converted fails the whole page.
      if (!source.ok()) return source.error();
      inputs.push_back(std::move(*source));
    }
    sources.push_back(std::move(inputs));
  }
  if (Status st = ResolveFormulaInputs(tables, sources); !st) return st.error();

  // Each group is replaced by a group with the same timestamp and the samples that
  // AppendTransformedSamples returned for it.
  for (resources::SampleGroup& group : page.groups) {
    Result<std::vector<resources::Sample>> samples =
        AppendTransformedSamples(group.Samples(), tables.transformationSignals, tables.formulas, tables.formulaInputs);
    // On failure it logs the error, the tables, the snapshot and the group's signal=value pairs,
    // then returns the error without a page.
    if (!samples.ok()) {
      LOG("{}", samples.Message());
      LOG("{}", DescribeTables(tables));
      LOG("{}", snapshot.ShortDebugString());
      std::string values;
      for (const resources::Sample& s : group.Samples()) values += fmt::format(" {}={}", s.SignalID(), s.Value());
      LOG("{}", values);
      return samples.error();
    }
    group = resources::SampleGroup(group.Timestamp(), std::move(*samples));
  }
  return page;
}

}  // namespace thraxel::core
