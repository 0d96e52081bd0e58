/*
 * Implements the fakes declared in fake_core.h. Most setters first append their call to the shared
 * Journal, then run the same checks the real core runs, and either return an Error or store the
 * value in a public field that tests read back. FakeManager rebuilds its inputs, single output and
 * powertrains in Reset and routes calls to them by id; its lookups refuse any board other than
 * "sim". Values the manager receives but does not store on a fake (written samples, the action
 * sequence, the SignalSamples call count) are kept under a mutex, so tests can read them through
 * the accessors. Optional configured errors make chosen manager operations fail.
 */
#include "fake_core.h"

#include <fmt/format.h>

#include "benchmark/benchmark.pb.h"

namespace thraxel::apis::v1::fakes {

// Locked because server threads can add entries while the test thread reads or clears them.
void Journal::Add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

// Returns a copy taken under the lock, so the caller can iterate without holding it.
std::vector<std::string> Journal::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void Journal::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// --- FakeInput ---

FakeInput::FakeInput(resources::InputID id, resources::InputType type, resources::SignalID userSignal,
                     resources::SignalID rawSignal, Journal& journal)
    : user(std::make_shared<FakeSignal>(userSignal)),
      raw(std::make_shared<FakeSignal>(rawSignal)),
      id_(std::move(id)),
      type_(type),
      journal_(journal) {
  using T = resources::InputType;
  // Only force and torque inputs can be tared and reversed: in Reset, input 1 (ForceFZ) gets both
  // and inputs 2 to 4 get neither.
  capabilities.tare = capabilities.reverse = type == T::ForceFZ || type == T::TorqueMZ;
  capabilities.integerDivider = type == T::RotationSpeed;
  capabilities.enableSwitch = type == T::TemperaturePT100;
  // Inputs that carry an output's ESC or servo value are the only unfiltered ones, so input 4 in
  // Reset is the only unfiltered input.
  capabilities.filtered = type != T::OutputValueEscSignal && type != T::OutputValueServoSignal;
}

// The call is journaled before any check, so a refused call still shows up in the journal.
Status FakeInput::SetEnabled(bool value) {
  journal_.Add(fmt::format("SetEnabled({})", value));
  // Setting the value an input already has succeeds even without an enable switch; only an actual
  // change needs the capability.
  if (value == enabled) return OkStatus();
  if (!capabilities.enableSwitch) return Error("this input does not support enabling/disabling");
  enabled = value;
  return OkStatus();
}

Status FakeInput::SetReversed(bool value) {
  journal_.Add(fmt::format("SetReversed({})", value));
  // Unlike SetEnabled, the capability is checked even when the value would not change.
  if (!capabilities.reverse) return Error("this input cannot be reversed");
  reversed = value;
  return OkStatus();
}

Status FakeInput::SetIntegerDivider(int32_t value) {
  journal_.Add(fmt::format("SetIntegerDivider({})", value));
  if (!capabilities.integerDivider) return Error("this input cannot be divided");
  // Zero and negative values are refused, so 1 is the lowest divider accepted.
  if (value <= 0) return Error("integer divider must be above zero");
  divider = value;
  return OkStatus();
}

Status FakeInput::SetAlias(const std::string& value) {
  journal_.Add(fmt::format("SetAlias({})", value));
  alias = value;
  return OkStatus();
}

Status FakeInput::SetUserMin(float min) {
  journal_.Add(fmt::format("SetUserMin({})", min));
  // The limit is stored on the user signal, so it shows through UserSignal(); it is not checked
  // against the system range.
  user->userMin = min;
  return OkStatus();
}

Status FakeInput::SetUserMax(float max) {
  journal_.Add(fmt::format("SetUserMax({})", max));
  user->userMax = max;
  return OkStatus();
}

Status FakeInput::SetHasUserMin(bool has) {
  journal_.Add(fmt::format("SetHasUserMin({})", has));
  user->hasUserMin = has;
  return OkStatus();
}

Status FakeInput::SetHasUserMax(bool has) {
  journal_.Add(fmt::format("SetHasUserMax({})", has));
  user->hasUserMax = has;
  return OkStatus();
}

::benchmark::Input FakeInput::SnapshotRecord() const { return {}; }

// --- FakeOutput ---

FakeOutput::FakeOutput(core::OutputID id, core::InputPtr linked, Journal& journal)
    : id_(std::move(id)), linked_(std::move(linked)), journal_(journal) {
  // Built once from the output id and the linked input's id; the two protocol entries are the only
  // types SetOutputProtocol accepts.
  definition_ = protocol::NewOutputDefinition(
      id_.OutputID, linked_->ID().InputID, protocol::OutputType::ESC,
      {protocol::NewOutputProtocolDefinition(protocol::OutputProtocolType{1}, 1000, 2000, 1, 1000),
       protocol::NewOutputProtocolDefinition(protocol::OutputProtocolType{50}, 0, 2047, 1, 0)});
  // A new output starts with an active cutoff at 1000 with rate limit 0, so Cutoff() is never
  // null, while Target() stays null until a target is set.
  cutoff = protocol::NewOutputTarget(id_.OutputID, true, 1000, 0);
}

// Not journaled here; FakeManager::SetOutputTarget journals before routing the call. A rate limit
// of 0 passes. Range checks apply only when active: with userMax 2000, (true, 2500, 0) fails but
// (false, 2500, 0) is stored.
Status FakeOutput::SetOutputTarget(bool active, float value, float rateLimit) {
  if (rateLimit < 0) return Error("target rate limit must be positive");
  if (active && userMax < value) return Error("target value must be less then or equal to user max");
  if (active && userMin > value) return Error("target value must be greater or equal to user min");
  target = protocol::NewOutputTarget(id_.OutputID, active, value, rateLimit);
  return OkStatus();
}

Status FakeOutput::SetCutoff(bool active, float value, float rateLimit) {
  journal_.Add(fmt::format("SetCutoff({}, {}, {})", active, value, rateLimit));
  // Only an active target blocks the cutoff; a null or inactive target does not.
  if (target && target->Active()) return Error("cannot set cutoff target on an active output");
  if (rateLimit < 0) return Error("cutoff rate limit must be positive");
  // Unlike a target, a cutoff value is range-checked even when the cutoff is inactive.
  if (userMax < value) return Error("cutoff value must be less then or equal to user max");
  if (userMin > value) return Error("cutoff value must be greater or equal to user min");
  cutoff = protocol::NewOutputTarget(id_.OutputID, active, value, rateLimit);
  return OkStatus();
}

Status FakeOutput::SetUserRange(float min, float max) {
  journal_.Add(fmt::format("SetUserRange({}, {})", min, max));
  // The bounds are fixed at 1000 and 2000, the same as the default user range. The minimum must be
  // strictly below the maximum, so (1500, 1500) fails. Nothing is stored unless all three checks
  // pass.
  if (min < 1000) return Error("user min value cannot be under system min");
  if (max > 2000) return Error("user max value cannot be above system max");
  if (min >= max) return Error("user min value cannot be equal to or above user max");
  userMin = min;
  userMax = max;
  return OkStatus();
}

Status FakeOutput::SetOutputProtocol(protocol::OutputProtocolType value) {
  journal_.Add(fmt::format("SetOutputProtocol({})", static_cast<int>(value)));
  // Linear search over the definition's protocols: types 1 and 50 are accepted, and anything else
  // fails and leaves protocol unchanged.
  for (const auto& supported : definition_->SupportedProtocols()) {
    if (supported->Type() == value) {
      protocol = value;
      return OkStatus();
    }
  }
  return Error("sim: output protocol not supported");
}

Status FakeOutput::SetAlias(const std::string& value) {
  journal_.Add(fmt::format("SetAlias({})", value));
  alias = value;
  return OkStatus();
}

::benchmark::Output FakeOutput::SnapshotRecord() const { return {}; }

::benchmark::Powertrain FakePowertrain::SnapshotRecord() const { return {}; }

// --- FakeManager ---

FakeManager::FakeManager() { Reset(); }

void FakeManager::Reset() {
  journal.Clear();
  inputs.clear();
  outputs.clear();
  powertrains.clear();
  cutoffPresent.reset();
  using T = resources::InputType;
  const struct {
    int number;
    T type;
    resources::SignalID user, raw;
  } table[] = {{1, T::ForceFZ, 11, 10},
               {2, T::RotationSpeed, 21, 20},
               {3, T::TemperaturePT100, 31, 30},
               {4, T::OutputValueEscSignal, 41, 41}};
  // Each row becomes input "sim"/number with its own user and raw signal ids. Input 4 uses the
  // same id for both, so Signals() lists it once.
  for (const auto& row : table) {
    inputs.push_back(std::make_shared<FakeInput>(resources::InputID{"sim", resources::InputNumber{row.number}},
                                                 row.type, row.user, row.raw, journal));
  }
  // inputs[3] is input 4, so the output is linked to the input that carries the ESC value.
  outputs.push_back(std::make_shared<FakeOutput>(core::OutputID{"sim", protocol::OutputID{1}}, inputs[3], journal));
  // Ids run from 1 to kPowertrainCount and are pushed in order, so id n sits at index n-1, which
  // FindPowertrain relies on.
  for (core::PowertrainID id = 1; id <= core::kPowertrainCount; ++id) {
    powertrains.push_back(std::make_shared<FakePowertrain>(id));
  }
}

std::vector<resources::Sample> FakeManager::writtenSamples() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::vector<core::TimedAction> FakeManager::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

int FakeManager::signalSamplesCalls() const {
  std::lock_guard lock(mutex_);
  return signalSamplesCalls_;
}

// Inputs are checked in order. Only a raw signal id is accepted, and a user signal id gets its own
// message: 10 is stored but 11 (input 1's user) is refused. For 41, shared by input 4's user and
// raw signals, the raw check comes first, so it is accepted.
Status FakeManager::WriteExternalSample(const resources::Sample& sample) {
  for (const auto& input : inputs) {
    if (input->raw->ID() == sample.SignalID()) {
      std::lock_guard lock(mutex_);
      written_.push_back(sample);
      return OkStatus();
    }
    // This check runs only after the raw id of the same input failed to match.
    if (input->user->ID() == sample.SignalID()) {
      return Error(
          "the sample signal_name field should match the raw_signal_name of the input, not the signal_name field");
    }
  }
  return Error("the sample signal_name does not exist");
}

// Converts the fake pointers to the core interface type, building a new vector on each call.
std::vector<core::InputPtr> FakeManager::Inputs() { return {inputs.begin(), inputs.end()}; }
std::vector<core::OutputPtr> FakeManager::Outputs() { return {outputs.begin(), outputs.end()}; }

Result<core::InputPtr> FakeManager::Input(const resources::InputID& id) {
  // The board is checked before the search, so a foreign board gets its own message even when the
  // number exists.
  if (id.BoardID != "sim") return Error("nil board in given input id");
  for (const auto& input : inputs) {
    if (input->ID() == id) return core::InputPtr(input);
  }
  return Error("input not found in board");
}

Result<core::OutputPtr> FakeManager::Output(const core::OutputID& id) {
  if (id.BoardID != "sim") return Error("nil board in given output id");
  for (const auto& output : outputs) {
    if (output->ID() == id) return core::OutputPtr(output);
  }
  return Error("output not found in board");
}

Status FakeManager::SetOutputTarget(const core::OutputID& id, bool active, float value, float rateLimit) {
  journal.Add(fmt::format("SetOutputTarget({}, {}, {}, {})", id, active, value, rateLimit));
  // A configured cutoff error refuses every target before the output is looked up, so even an
  // unknown id gets that error, and no target is stored.
  if (cutoffPresent) return *cutoffPresent;
  auto output = Output(id);
  if (!output) return output.error();
  return (*output)->SetOutputTarget(active, value, rateLimit);
}

std::vector<std::shared_ptr<signal::Signal>> FakeManager::Signals() {
  std::vector<std::shared_ptr<signal::Signal>> all;
  for (const auto& input : inputs) {
    all.push_back(input->raw);
    // A user signal is added only if it is a different object with a different id from the raw
    // one. After Reset, inputs 1 to 3 give two signals each and input 4 gives one: seven in all.
    if (input->user != input->raw && input->user->ID() != input->raw->ID()) all.push_back(input->user);
  }
  return all;
}

Result<std::vector<resources::FilteredSample>> FakeManager::SignalSamples() {
  {
    std::lock_guard lock(mutex_);
    ++signalSamplesCalls_;
  }
  // Without a configured function, the result is an empty list of samples.
  if (signalSamples) return signalSamples();
  return std::vector<resources::FilteredSample>{};
}

Status FakeManager::TareSensors() {
  journal.Add("TareSensors()");
  if (tareError) return *tareError;
  return OkStatus();
}

std::shared_ptr<watcher::Listener<core::InputPtr>> FakeManager::WatchInputs() {
  // The current inputs are passed as the listener's starting list, under a label that names the
  // test.
  return inputWatch->NewListener(Inputs(), "test inputs");
}

std::shared_ptr<watcher::Listener<core::OutputPtr>> FakeManager::WatchOutputs() {
  return outputWatch->NewListener(Outputs(), "test outputs");
}

std::shared_ptr<watcher::Listener<std::shared_ptr<signal::Signal>>> FakeManager::WatchSignals() {
  return signalWatch->NewListener(Signals(), "test signals");
}

std::shared_ptr<watcher::Listener<core::PowertrainPtr>> FakeManager::WatchPowertrains() {
  return powertrainWatch->NewListener(Powertrains(), "test powertrains");
}

Status FakeManager::SetActionSequence(const std::vector<core::TimedAction>& sequence) {
  journal.Add(fmt::format("SetActionSequence({} actions)", sequence.size()));
  // A configured error returns before storing, so sequence() keeps the previous sequence.
  if (setSequenceError) return *setSequenceError;
  std::lock_guard lock(mutex_);
  sequence_ = sequence;
  return OkStatus();
}

Status FakeManager::ClearActionSequence() {
  journal.Add("ClearActionSequence()");
  if (clearSequenceError) return *clearSequenceError;
  return OkStatus();
}

std::vector<core::PowertrainPtr> FakeManager::Powertrains() { return {powertrains.begin(), powertrains.end()}; }

Result<std::shared_ptr<FakePowertrain>> FakeManager::FindPowertrain(core::PowertrainID id) {
  // 0 and ids above kPowertrainCount are refused before indexing; valid ids map to index id-1.
  if (id < 1 || id > core::kPowertrainCount) return Error("invalid powertrain id");
  return powertrains[static_cast<size_t>(id - 1)];
}

Result<core::PowertrainPtr> FakeManager::Powertrain(core::PowertrainID id) {
  auto found = FindPowertrain(id);
  if (!found) return found.error();
  return core::PowertrainPtr(*found);
}

Status FakeManager::SetPowertrainInput(core::PowertrainID id, core::PowertrainInputType slot,
                                       std::optional<resources::SignalSource> source) {
  journal.Add(fmt::format("SetPowertrainInput({}, {})", id, static_cast<int>(slot)));
  auto found = FindPowertrain(id);
  if (!found) return found.error();
  // With no source the call succeeds and leaves the slot as it was; it does not remove an existing
  // source.
  if (source) (*found)->inputs.insert_or_assign(slot, *source);
  return OkStatus();
}

Status FakeManager::RemovePowertrainInput(core::PowertrainID id, core::PowertrainInputType slot) {
  journal.Add(fmt::format("RemovePowertrainInput({}, {})", id, static_cast<int>(slot)));
  auto found = FindPowertrain(id);
  if (!found) return found.error();
  (*found)->inputs.erase(slot);
  return OkStatus();
}

Status FakeManager::SetPowertrainOutput(core::PowertrainID id, const core::OutputID& output) {
  journal.Add(fmt::format("SetPowertrainOutput({}, {})", id, output));
  auto found = FindPowertrain(id);
  if (!found) return found.error();
  // The output goes through Output(), so only "sim" output 1 can be attached; any other id returns
  // that lookup's error and leaves the powertrain unchanged.
  auto o = Output(output);
  if (!o) return o.error();
  (*found)->output = *o;
  return OkStatus();
}

Status FakeManager::RemovePowertrainOutput(core::PowertrainID id) {
  journal.Add(fmt::format("RemovePowertrainOutput({})", id));
  auto found = FindPowertrain(id);
  if (!found) return found.error();
  (*found)->output = nullptr;
  return OkStatus();
}

Status FakeManager::SetPowertrainExtraInputs(core::PowertrainID id,
                                             const std::vector<resources::SignalSource>& sources) {
  journal.Add(fmt::format("SetPowertrainExtraInputs({}, {} sources)", id, sources.size()));
  auto found = FindPowertrain(id);
  if (!found) return found.error();
  (*found)->extraInputs = sources;
  return OkStatus();
}

Status FakeManager::SetPowertrainExtraOutputs(core::PowertrainID id, const std::vector<core::OutputID>& list) {
  journal.Add(fmt::format("SetPowertrainExtraOutputs({}, {} outputs)", id, list.size()));
  auto found = FindPowertrain(id);
  if (!found) return found.error();
  (*found)->extraOutputs = list;
  return OkStatus();
}

Status FakeManager::SetPowertrainComponentTitle(core::PowertrainID id, core::PowertrainComponentType type,
                                                const std::string& title) {
  journal.Add(fmt::format("SetPowertrainComponentTitle({}, {}, {})", id, static_cast<int>(type), title));
  auto found = FindPowertrain(id);
  if (!found) return found.error();
  (*found)->titles.insert_or_assign(type, title);
  return OkStatus();
}

Status FakeManager::ClearPowertrain(core::PowertrainID id) {
  journal.Add(fmt::format("ClearPowertrain({})", id));
  if (clearPowertrainError) return *clearPowertrainError;
  // For a valid id this succeeds without changing the powertrain's fields; an invalid id gives the
  // same message as FindPowertrain.
  return FindPowertrain(id).ok() ? OkStatus() : Status(Error("invalid powertrain id"));
}

}  // namespace thraxel::apis::v1::fakes
