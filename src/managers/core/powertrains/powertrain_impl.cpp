/*
 * Implements one powertrain. Its state lives behind mutex_: slot sources, throttle, extra outputs,
 * and the inputs and outputs it has seen. The setters and the input and output notifications
 * change this state, claim each mapping in the shared registry, save it to the configuration when
 * the user made it, and end with UpdateLocked. UpdateLocked restores slots from the configuration,
 * with powertrain 1 also filling empty slots automatically. It then rebuilds the derived set and
 * either submits it or writes the snapshot and notifies watchers. Extra inputs are read back from
 * the configuration, filtered by availability. Locked helpers expect mutex_ held.
 */
#include "managers/core/powertrains/powertrain_impl.h"

#include <algorithm>

#include "managers/core/powertrains/snapshot_record.h"
#include "resources/log.h"

namespace thraxel::core {
namespace {

using resources::SignalSource;

// The components a powertrain names, in the order the snapshot lists them.
constexpr PowertrainComponentType kComponents[] = {PowertrainComponentType::Propeller, PowertrainComponentType::Motor,
                                                   PowertrainComponentType::ESC, PowertrainComponentType::PowerSource};

// Converts to the configuration's OutputID, casting the output number to int32_t.
config::OutputID ToConfig(const OutputID& id) { return {id.BoardID, static_cast<int32_t>(id.OutputID.Value())}; }

// A missing configuration entry names no output.
bool Names(const std::optional<config::OutputID>& configured, const OutputID& id) {
  return configured && configured->BoardID == id.BoardID && configured->OutputID == id.OutputID.Value();
}

bool Contains(const std::vector<SignalSource>& list, const SignalSource& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

PowertrainImpl::PowertrainImpl(PowertrainID id, PowertrainShared shared) : id_(id), shared_(std::move(shared)) {}

// ---- Getters ----------------------------------------------------------------

OutputPtr PowertrainImpl::Output() const {
  MonitoredLock lock(mutex_);
  return output_;
}

std::map<PowertrainInputType, SignalSource> PowertrainImpl::Inputs() const {
  MonitoredLock lock(mutex_);
  return InputsLocked();
}

std::vector<SignalSource> PowertrainImpl::ExtraInputs() const {
  MonitoredLock lock(mutex_);
  return ExtraInputsLocked();
}

std::vector<OutputID> PowertrainImpl::ExtraOutputs() const {
  MonitoredLock lock(mutex_);
  return extraOutputs_;
}

// Reads only the configuration, not state guarded by mutex_, so no lock is taken.
std::map<PowertrainComponentType, std::string> PowertrainImpl::ComponentTitles() const {
  std::map<PowertrainComponentType, std::string> out;
  for (PowertrainComponentType type : kComponents) {
    out[type] = shared_.config->PowertrainComponentName(id_, static_cast<int32_t>(type));
  }
  return out;
}

std::map<PowertrainSignalType, resources::SignalID> PowertrainImpl::DerivedSignals() const {
  // A type is listed only once its identifier is in the internal transformation list. A set
  // submitted to the publisher but not yet in that list is left out.
  const auto internal = shared_.transformations->ListInputTransformations(/*internal=*/true);
  std::map<PowertrainSignalType, resources::SignalID> out;
  for (PowertrainSignalType type : kDerivedTypes) {
    const std::string id = DerivedTransformationID(id_, type);
    for (const auto& t : internal) {
      if (t.ID() == id) {
        out[type] = t.SignalID();
        break;
      }
    }
  }
  return out;
}

std::shared_ptr<observer::Watcher> PowertrainImpl::Watch(int maxRate, const std::string& alias) {
  return observer_->Watch(maxRate, alias);
}

::benchmark::Powertrain PowertrainImpl::SnapshotRecord() const {
  MonitoredLock lock(mutex_);
  return SnapshotRecordLocked();
}

bool PowertrainImpl::SourceAvailable(const SignalSource& source) const {
  MonitoredLock lock(mutex_);
  return SourceAvailableLocked(source);
}

// Slots whose source is no longer available are left out here but kept in inputs_, so they
// reappear when the source does.
std::map<PowertrainInputType, SignalSource> PowertrainImpl::InputsLocked() const {
  std::map<PowertrainInputType, SignalSource> out;
  for (const auto& [slot, source] : inputs_) {
    if (source && SourceAvailableLocked(*source)) out.emplace(slot, *source);
  }
  return out;
}

std::vector<SignalSource> PowertrainImpl::ExtraInputsLocked() const {
  // The configuration is the only list of extra inputs kept here. A read error is logged and
  // yields an empty list.
  auto configured = shared_.config->PowertrainExtraInputs(id_);
  if (!configured.ok()) {
    LOG("{}", configured.error().Message());
    return {};
  }
  std::vector<SignalSource> out;
  for (const auto& s : *configured) {
    if (SourceAvailableLocked(s)) out.push_back(s);
  }
  return out;
}

::benchmark::Powertrain PowertrainImpl::SnapshotRecordLocked() const {
  ::benchmark::Powertrain record;
  // Components follow kComponents order, each with its configured name.
  record.set_id(id_);
  for (PowertrainComponentType type : kComponents) {
    auto* c = record.add_components();
    c->set_type(static_cast<::benchmark::ComponentType>(type));
    c->set_name(shared_.config->PowertrainComponentName(id_, static_cast<int32_t>(type)));
  }
  if (output_) *record.mutable_throttle_output() = ToSnapshotOutputID(output_->ID());
  for (const auto& [slot, source] : InputsLocked()) {
    auto* in = record.add_inputs();
    in->set_powertrain_input_type(static_cast<int32_t>(slot));
    *in->mutable_signal_source() = ToSnapshotSource(source);
  }
  for (const auto& o : extraOutputs_) *record.add_extra_outputs() = ToSnapshotOutputID(o);
  for (const auto& s : ExtraInputsLocked()) *record.add_extra_inputs() = ToSnapshotSource(s);
  for (const auto& [type, sid] : DerivedSignals()) {
    auto* d = record.add_derived();
    d->set_powertrain_signal_type(static_cast<int32_t>(type));
    d->set_signal_id(static_cast<int32_t>(sid));
  }
  return record;
}

// ---- Sources ----------------------------------------------------------------

bool PowertrainImpl::SourceAvailableLocked(const SignalSource& source) const {
  // The error text is discarded; only whether a type was found matters.
  Status ignored;
  return SourceTypeLocked(source, ignored).has_value();
}

std::optional<resources::InputType> PowertrainImpl::SourceTypeLocked(const SignalSource& source, Status& error) const {
  // An input source must be one seen through InputCreated and still open; its type comes from that
  // input.
  if (source.HasInput()) {
    auto it = availableInputs_.find(source.Input());
    if (it == availableInputs_.end()) {
      error = Error("cannot find specified input");
      return std::nullopt;
    }
    if (it->second->IsClosed()) {
      error = Error("input is closed");
      return std::nullopt;
    }
    return it->second->Type();
  }
  if (source.HasTransformation()) {
    // Only non-internal transformations are searched, so the derived transformations cannot feed a
    // slot.
    for (const auto& t : shared_.transformations->ListInputTransformations(/*internal=*/false)) {
      if (t.ID() == source.Transformation()) return t.InputType();
    }
    error = Error("cannot find specified transformations");
    return std::nullopt;
  }
  // A source with neither an input nor a transformation is refused.
  error = Error("cannot find the specified signal source");
  return std::nullopt;
}

// ---- Slots ------------------------------------------------------------------

bool PowertrainImpl::SlotHolds(PowertrainInputType slot, const std::optional<SignalSource>& source) const {
  MonitoredLock lock(mutex_);
  auto it = inputs_.find(slot);
  // A slot never set and a slot set to empty both compare as no source.
  return resources::Equal(it == inputs_.end() ? std::nullopt : it->second, source);
}

Status PowertrainImpl::SetInput(PowertrainInputType slot, const std::optional<SignalSource>& source) {
  MonitoredLock lock(mutex_);
  auto held = inputs_.find(slot);
  // The registry claim and the update are skipped because nothing in the slot changes. The
  // configuration is written only when it differs from this source or cannot be read.
  if (held != inputs_.end() && resources::Equal(held->second, source)) {
    // Already in the slot, perhaps mapped automatically: the user's choice is
    // kept from now on.
    auto configured = shared_.config->PowertrainInput(id_, static_cast<int32_t>(slot));
    if (!configured.ok() || !resources::Equal(*configured, source)) {
      shared_.config->SetPowertrainInput(id_, static_cast<int32_t>(slot), source);
    }
    return OkStatus();
  }
  // The update runs only on success, so a refused change leaves the slot and the derived set as
  // they were.
  Status st = SetInputLocked(slot, source, /*save=*/true);
  if (st.ok()) UpdateLocked();
  return st;
}

Status PowertrainImpl::SetInputLocked(PowertrainInputType slot, const std::optional<SignalSource>& source, bool save) {
  // The source must resolve to a type, and must not be mapped elsewhere unless this slot already
  // holds it. Its type must also map through CompatibleSlot to exactly this slot; an input whose
  // type fits another slot gets the incompatible-types error.
  if (source) {
    Status error;
    const auto type = SourceTypeLocked(*source, error);
    if (!type) return error;
    auto held = inputs_.find(slot);
    const bool holds = held != inputs_.end() && resources::Equal(held->second, source);
    if (!holds && shared_.registry->SourceMapped(*source)) return Error("already mapped to another powertrain");
    const auto fits = CompatibleSlot(*type);
    if (!fits) return Error("this input cannot be assigned to a primary powertrain input");
    if (*fits != slot) return Error("incompatible input types for powertrain assignment");
  }
  // Checked again together with the recording: another powertrain may have
  // taken the source since.
  if (!shared_.registry->ClaimSlot(id_, slot, source)) return Error("already mapped to another powertrain");
  // Assigning an empty optional keeps the key, so an emptied slot stays in inputs_ as no source.
  inputs_[slot] = source;
  // Restores pass save=false, so reading the configuration back never rewrites it.
  if (save) shared_.config->SetPowertrainInput(id_, static_cast<int32_t>(slot), source);
  return OkStatus();
}

void PowertrainImpl::RestoreSlotsLocked() {
  // Sources that the other powertrains' configuration names: powertrain 1
  // never takes them automatically, even before their owner has restored them.
  std::optional<std::vector<SignalSource>> reserved;
  // Built on first use and cached for this call, so the other powertrains' configuration is read
  // only when powertrain 1 needs a candidate.
  auto reservedByOthers = [&]() -> const std::vector<SignalSource>& {
    if (reserved) return *reserved;
    reserved.emplace();
    // Starts at 2 because only powertrain 1 reaches this lambda, so these are exactly the other
    // powertrains.
    for (PowertrainID other = 2; other <= kPowertrainCount; ++other) {
      for (PowertrainInputType slot : kPowertrainSlots) {
        auto s = shared_.config->PowertrainInput(other, static_cast<int32_t>(slot));
        if (s.ok() && s->has_value()) reserved->push_back(**s);
      }
      auto extras = shared_.config->PowertrainExtraInputs(other);
      if (extras.ok()) reserved->insert(reserved->end(), extras->begin(), extras->end());
    }
    return *reserved;
  };

  for (PowertrainInputType slot : kPowertrainSlots) {
    auto configured = shared_.config->PowertrainInput(id_, static_cast<int32_t>(slot));
    bool failed = true;
    // failed also covers a configuration read error. When the configured source cannot be set now,
    // for example because its input has not appeared, powertrain 1 falls through to the automatic
    // fill. Any other powertrain leaves the slot untouched.
    if (configured.ok()) {
      // A slot the user emptied is configured as empty and stays empty.
      failed = !SetInputLocked(slot, *configured, /*save=*/false).ok();
    }
    if (!failed || id_ != 1) continue;

    // Powertrain 1 fills the slot from the available inputs. The source it
    // holds now comes first, so that a working automatic mapping stays put.
    std::vector<SignalSource> candidates;
    if (auto held = inputs_.find(slot); held != inputs_.end() && held->second) candidates.push_back(*held->second);
    for (const auto& [inputID, input] : availableInputs_) {
      // Only open inputs whose type fits this slot are candidates.
      if (CompatibleSlot(input->Type()) != slot || input->IsClosed()) continue;
      auto s = resources::NewSignalSource(inputID, std::nullopt);
      // Inputs for which NewSignalSource fails are skipped.
      if (s.ok() && !Contains(candidates, *s)) candidates.push_back(*s);
    }
    for (const auto& candidate : candidates) {
      // A held source that another powertrain's configuration names is skipped like any other
      // candidate, so a different candidate can replace it. The first candidate that is accepted
      // wins; if none is, the slot stays as it was.
      if (Contains(reservedByOthers(), candidate)) continue;
      if (SetInputLocked(slot, candidate, /*save=*/false).ok()) break;
    }
  }
}

// ---- Outputs ----------------------------------------------------------------

Status PowertrainImpl::SetOutput(const OutputID& output) {
  MonitoredLock lock(mutex_);
  Status st;
  auto it = availableOutputs_.find(output);
  // Only outputs this powertrain has seen through OutputCreated can be set.
  if (it == availableOutputs_.end()) {
    st = Error("cannot assign output to powertrain, as it is not available for mapping");
  } else {
    st = SetOutputLocked(it->second, /*save=*/true);
  }
  // Runs whether or not the output was set.
  UpdateLocked();
  return st;
}

void PowertrainImpl::RemoveOutput() {
  MonitoredLock lock(mutex_);
  (void)SetOutputLocked(nullptr, /*save=*/true);
  UpdateLocked();
}

Status PowertrainImpl::SetOutputLocked(const OutputPtr& output, bool save) {
  if (output) {
    auto it = availableOutputs_.find(output->ID());
    // The pointer is compared too, so an OutputPtr whose identifier now belongs to a newer output
    // is refused.
    if (it == availableOutputs_.end() || it->second != output) {
      return Error("cannot assign output to powertrain, as it is not available for mapping");
    }
    if (output->Type() != protocol::OutputType::ESC) {
      return Error("can only assign ESC type outputs as primary powertrain output");
    }
  }
  const auto id = output ? std::optional<OutputID>(output->ID()) : std::nullopt;
  if (!shared_.registry->ClaimThrottle(id_, id)) return Error("this output is already mapped somewhere else");
  output_ = output;
  // Removing saves an empty config OutputID. The manager's automatic mapping reads its empty
  // BoardID as no throttle configured.
  if (save) shared_.config->SetPowertrainThrottleOutput(id_, id ? ToConfig(*id) : config::OutputID{});
  return OkStatus();
}

Status PowertrainImpl::SetExtraOutputs(const std::vector<OutputID>& outputs) {
  MonitoredLock lock(mutex_);
  std::vector<OutputID> list;
  // Validation stops at the first bad output with nothing changed. Duplicates in the request are
  // dropped and first occurrences keep their order, so {X, Y, X} is stored as {X, Y}.
  for (const auto& id : outputs) {
    auto it = availableOutputs_.find(id);
    if (it == availableOutputs_.end()) return Error("cannot find all specified outputs");
    if (it->second->Type() == protocol::OutputType::ESC) {
      return Error("for safety reasons, cannot assign ESC type outputs as secondary powertrain output");
    }
    if (it->second->Type() == protocol::OutputType::Unknown) {
      return Error("cannot assign an unknown output type as extra output mapping");
    }
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  }
  if (!shared_.registry->ClaimExtraOutputs(id_, list)) return Error("this output is already mapped somewhere else");
  extraOutputs_ = list;
  std::vector<config::OutputID> stored;
  for (const auto& id : list) stored.push_back(ToConfig(id));
  shared_.config->SetPowertrainExtraOutputs(id_, stored);
  UpdateLocked();
  return OkStatus();
}

// ---- Extra inputs, titles, clearing -----------------------------------------

Status PowertrainImpl::SetExtraInputs(const std::vector<SignalSource>& sources) {
  MonitoredLock lock(mutex_);
  // Every source must resolve now and must not be an ESC or servo output value. Duplicates are
  // refused, whereas extra outputs drop them.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    Status error;
    const auto type = SourceTypeLocked(sources[i], error);
    if (!type) return error;
    if (*type == resources::InputType::OutputValueEscSignal || *type == resources::InputType::OutputValueServoSignal) {
      return Error("cannot assign an output signal value as an extra input mapping");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (sources[j] == sources[i]) return Error("duplicate signal sources found");
    }
  }
  if (!shared_.registry->ClaimExtraInputs(id_, sources)) return Error("this input is already mapped somewhere else");
  // No member holds the list; ExtraInputsLocked reads it back from the configuration, and the
  // registry holds the claim.
  shared_.config->SetPowertrainExtraInputs(id_, sources);
  UpdateLocked();
  return OkStatus();
}

void PowertrainImpl::SetComponentTitle(PowertrainComponentType type, const std::string& title) {
  MonitoredLock lock(mutex_);
  shared_.config->SetPowertrainComponentName(id_, static_cast<int32_t>(type), title);
  UpdateLocked();
}

void PowertrainImpl::Clear() {
  MonitoredLock lock(mutex_);
  // The configuration is cleared and every registry claim of this powertrain is released, so other
  // powertrains can take these sources and outputs. The final UpdateLocked restores slots from the
  // cleared configuration.
  shared_.config->ClearPowertrain(id_);
  output_ = nullptr;
  (void)shared_.registry->ClaimThrottle(id_, std::nullopt);
  for (auto& [slot, source] : inputs_) {
    // The slot keys stay in inputs_ with no source.
    source.reset();
    (void)shared_.registry->ClaimSlot(id_, slot, std::nullopt);
  }
  extraOutputs_.clear();
  (void)shared_.registry->ClaimExtraOutputs(id_, {});
  (void)shared_.registry->ClaimExtraInputs(id_, {});
  UpdateLocked();
}

// ---- Inputs and outputs appearing and disappearing ---------------------------

void PowertrainImpl::InputCreated(const InputPtr& input) {
  MonitoredLock lock(mutex_);
  // A newer input with the same identifier replaces the old entry.
  availableInputs_.insert_or_assign(input->ID(), input);
  UpdateLocked();
}

bool PowertrainImpl::OutputCreated(const OutputPtr& output, bool restoredEarlier) {
  MonitoredLock lock(mutex_);
  // Closed before it got here: its closing has been handled (or is about to
  // be) and must not find it added afterwards.
  if (output->IsClosed()) return false;
  const OutputID id = output->ID();
  availableOutputs_.insert_or_assign(id, output);

  // A configured throttle is restored first. It returns true even if SetOutputLocked refused it,
  // which stops later powertrains from restoring it as an extra output and stops the manager from
  // auto-mapping it.
  if (Names(shared_.config->PowertrainThrottleOutput(id_), id)) {
    Status st = SetOutputLocked(output, /*save=*/false);
    if (!st.ok()) LOG("{}", st.error().Message());
    UpdateLocked();
    return true;
  }
  // An output an earlier powertrain restored as its throttle is not also taken here as an extra
  // output.
  if (restoredEarlier) return false;
  const auto extras = shared_.config->PowertrainExtraOutputs(id_);
  // Outputs not named among this powertrain's configured extra outputs are only recorded as
  // available.
  if (std::none_of(extras.begin(), extras.end(), [&](const config::OutputID& e) { return Names(e, id); })) {
    return false;
  }
  if (output->Type() == protocol::OutputType::ESC) {
    // Never driven as a secondary output, whatever the configuration says.
    LOG("for safety reasons, cannot assign ESC type outputs as secondary powertrain output");
    return false;
  }
  std::vector<OutputID> list = extraOutputs_;
  // Appended once, after the outputs already restored.
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  // A clash is logged and the output stays out of the list, but the function still reports it as
  // handled.
  if (shared_.registry->ClaimExtraOutputs(id_, list)) {
    extraOutputs_ = std::move(list);
  } else {
    LOG("this output is already mapped somewhere else");
  }
  UpdateLocked();
  return true;
}

void PowertrainImpl::TakeThrottleIfNone(const OutputPtr& output) {
  MonitoredLock lock(mutex_);
  // Does nothing when the offered output is already closed or the current throttle is still open;
  // a closed throttle is replaced.
  if (output->IsClosed() || (output_ && !output_->IsClosed())) return;
  Status st = SetOutputLocked(output, /*save=*/false);
  if (!st.ok()) LOG("{}", st.error().Message());
  UpdateLocked();
}

void PowertrainImpl::OutputClosed(const OutputPtr& output) {
  MonitoredLock lock(mutex_);
  bool changed = false;
  // Checked before the availability lookup, so the throttle is released even when a newer output
  // has already replaced its map entry.
  if (output_ == output) {
    output_ = nullptr;
    (void)shared_.registry->ClaimThrottle(id_, std::nullopt);
    changed = true;
  }
  const OutputID id = output->ID();
  auto it = availableOutputs_.find(id);
  // A newer output with the same identifier may have replaced it already.
  if (it == availableOutputs_.end() || it->second != output) {
    if (changed) UpdateLocked();
    return;
  }
  availableOutputs_.erase(it);
  auto extra = std::find(extraOutputs_.begin(), extraOutputs_.end(), id);
  if (extra != extraOutputs_.end()) {
    extraOutputs_.erase(extra);
    (void)shared_.registry->ClaimExtraOutputs(id_, extraOutputs_);
    changed = true;
  }
  if (changed) UpdateLocked();
}

// ---- The update -------------------------------------------------------------

void PowertrainImpl::Update() {
  MonitoredLock lock(mutex_);
  UpdateLocked();
}

void PowertrainImpl::UpdateLocked() {
  // Slots are restored before building, so the derived set reflects sources that have just
  // appeared.
  RestoreSlotsLocked();
  DerivedSet set = BuildDerivedSet(id_, inputs_);
  const bool changed = !SameDerivedSet(set, lastTrs_);
  // lastTrs_ is updated even when the set changed, so the follow-up update that the
  // transformations manager triggers compares equal and reaches the snapshot branch.
  lastTrs_ = set;
  if (changed) {
    // The transformations manager tells its watchers once it has the new list;
    // the update that follows finds no change and refreshes the snapshot.
    shared_.publisher->Submit(id_, std::move(set));
    return;
  }
  // Reached only when the derived set is unchanged. Example: filling voltage while current is
  // already filled adds ElectricalPowerWatt, so that call submits and returns, and the snapshot is
  // written on the follow-up update.
  shared_.tests->System()->SetPowertrain(SnapshotRecordLocked());
  observer_->Updated();
}

}  // namespace thraxel::core
