#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "managers/core/io/input.h"
#include "managers/core/io/output.h"
#include "managers/core/powertrains/derived_publisher.h"
#include "managers/core/powertrains/derived_set.h"
#include "managers/core/powertrains/mapping_registry.h"
#include "managers/core/powertrains/powertrain.h"
#include "managers/core/transformations/manager.h"
#include "resources/monitored_mutex.h"
#include "services/config/service.h"
#include "services/recording/service.h"

namespace thraxel::core {

struct PowertrainShared {
  std::shared_ptr<config::Service> config;
  std::shared_ptr<recording::Service> tests;
  std::shared_ptr<TransformationsManager> transformations;
  std::shared_ptr<MappingRegistry> registry;
  std::shared_ptr<DerivedPublisher> publisher;
};

// One powertrain. Its lock guards the fields below and is taken alone (the
// registry's lock and the collaborators' locks are taken inside it, never the
// other way round). Every change ends with the update, under the lock: the
// slots are restored from the configuration (powertrain 1 fills empty ones
// automatically), the derived set is rebuilt and, when it changed, handed to
// the publisher; when it did not, the snapshot record is refreshed and the
// watchers are told.
class PowertrainImpl final : public Powertrain {
 public:
  PowertrainImpl(PowertrainID id, PowertrainShared shared);

  PowertrainID ID() const override { return id_; }
  OutputPtr Output() const override;
  std::map<PowertrainInputType, resources::SignalSource> Inputs() const override;
  std::vector<resources::SignalSource> ExtraInputs() const override;
  std::vector<OutputID> ExtraOutputs() const override;
  std::map<PowertrainComponentType, std::string> ComponentTitles() const override;
  std::map<PowertrainSignalType, resources::SignalID> DerivedSignals() const override;
  std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) override;
  ::benchmark::Powertrain SnapshotRecord() const override;

  // The operations of the powertrains manager; each ends with the update.
  bool SlotHolds(PowertrainInputType slot, const std::optional<resources::SignalSource>& source) const;
  Status SetInput(PowertrainInputType slot, const std::optional<resources::SignalSource>& source);
  Status SetOutput(const OutputID& output);
  void RemoveOutput();
  Status SetExtraInputs(const std::vector<resources::SignalSource>& sources);
  Status SetExtraOutputs(const std::vector<OutputID>& outputs);
  void SetComponentTitle(PowertrainComponentType type, const std::string& title);
  void Clear();

  // Whether the source can be mapped now: an open core input or an existing
  // user transformation.
  bool SourceAvailable(const resources::SignalSource& source) const;

  // Core inputs and outputs appearing and disappearing.
  void InputCreated(const InputPtr& input);
  // Adds the output; restores it as throttle or, unless `restoredEarlier`, as
  // extra output when the configuration names it. True when restored here.
  bool OutputCreated(const OutputPtr& output, bool restoredEarlier);
  // Takes the output as throttle when there is none (powertrain 1's automatic
  // throttle).
  void TakeThrottleIfNone(const OutputPtr& output);
  void OutputClosed(const OutputPtr& output);

  // Runs the update (after the transformations changed).
  void Update();

 private:
  // All under mutex_.
  Status SetInputLocked(PowertrainInputType slot, const std::optional<resources::SignalSource>& source, bool save);
  Status SetOutputLocked(const OutputPtr& output, bool save);
  std::optional<resources::InputType> SourceTypeLocked(const resources::SignalSource& source, Status& error) const;
  bool SourceAvailableLocked(const resources::SignalSource& source) const;
  void RestoreSlotsLocked();
  void UpdateLocked();
  std::map<PowertrainInputType, resources::SignalSource> InputsLocked() const;
  std::vector<resources::SignalSource> ExtraInputsLocked() const;
  ::benchmark::Powertrain SnapshotRecordLocked() const;

  const PowertrainID id_;
  const PowertrainShared shared_;
  const std::shared_ptr<observer::Observable> observer_ = observer::NewObservable();

  mutable MonitoredMutex mutex_;
  std::map<resources::InputID, InputPtr, decltype(&InputIDLess)> availableInputs_{&InputIDLess};
  std::map<OutputID, OutputPtr> availableOutputs_;
  OutputPtr output_;
  std::map<PowertrainInputType, std::optional<resources::SignalSource>> inputs_;
  std::vector<OutputID> extraOutputs_;
  DerivedSet lastTrs_;
};

}  // namespace thraxel::core
