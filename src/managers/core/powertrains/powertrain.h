#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "managers/core/io/ids.h"
#include "managers/core/io/output.h"
#include "managers/core/powertrains/types.h"
#include "resources/error.h"
#include "resources/observer/observable.h"
#include "resources/signal_source.h"

namespace benchmark {
class Powertrain;
}

namespace thraxel::core {

// One propulsion unit: its throttle output, primary measurement slots, extra
// inputs and outputs, component names and derived signals. Safe from any task.
class Powertrain {
 public:
  virtual ~Powertrain() = default;

  virtual PowertrainID ID() const = 0;
  // The throttle output, or nullptr.
  virtual OutputPtr Output() const = 0;
  // The slots whose source is available now (an open core input or an
  // existing user transformation).
  virtual std::map<PowertrainInputType, resources::SignalSource> Inputs() const = 0;
  // The configured extra inputs available now, in configured order.
  virtual std::vector<resources::SignalSource> ExtraInputs() const = 0;
  virtual std::vector<OutputID> ExtraOutputs() const = 0;
  // Propeller, motor, ESC and power source, each with its name (maybe "").
  virtual std::map<PowertrainComponentType, std::string> ComponentTitles() const = 0;
  // The signal of each derived type whose internal transformation exists.
  virtual std::map<PowertrainSignalType, resources::SignalID> DerivedSignals() const = 0;

  // Notified after each completed update.
  virtual std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) = 0;

  virtual ::benchmark::Powertrain SnapshotRecord() const = 0;
};

using PowertrainPtr = std::shared_ptr<Powertrain>;

}  // namespace thraxel::core
