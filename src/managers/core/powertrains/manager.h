#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "managers/core/io/events.h"
#include "managers/core/io/ids.h"
#include "managers/core/powertrains/powertrain.h"
#include "resources/error.h"
#include "resources/signal_source.h"

namespace thraxel {
class Scheduler;
}
namespace thraxel::config {
class Service;
}
namespace thraxel::recording {
class Service;
}
namespace thraxel::signal {
class Service;
}

namespace thraxel::core {

class TransformationsManager;

// The eight powertrains. Told about every core input and output created (as
// the IoListener of the core boards), it restores mappings from the
// configuration, maps powertrain 1 automatically, and keeps the derived
// transformations of all eight as the internal transformations. Every
// operation first checks the powertrain number ("invalid powertrain id").
class PowertrainsManager : public IoListener {
 public:
  virtual std::vector<PowertrainPtr> Powertrains() const = 0;
  virtual Result<PowertrainPtr> Powertrain(PowertrainID id) const = 0;

  virtual Status SetPowertrainInput(PowertrainID id, PowertrainInputType slot,
                                    std::optional<resources::SignalSource> source) = 0;
  virtual Status RemovePowertrainInput(PowertrainID id, PowertrainInputType slot) = 0;
  virtual Status SetPowertrainOutput(PowertrainID id, const OutputID& output) = 0;
  virtual Status RemovePowertrainOutput(PowertrainID id) = 0;
  virtual Status SetPowertrainExtraInputs(PowertrainID id, const std::vector<resources::SignalSource>& sources) = 0;
  virtual Status SetPowertrainExtraOutputs(PowertrainID id, const std::vector<OutputID>& outputs) = 0;
  virtual Status SetPowertrainComponentTitle(PowertrainID id, PowertrainComponentType type,
                                             const std::string& title) = 0;
  virtual Status ClearPowertrain(PowertrainID id) = 0;
};

struct PowertrainsOptions {
  // Told of every powertrain after each of its updates (the core manager
  // publishes it). Must not block.
  std::function<void(PowertrainPtr)> changed;
  // Whether the core manager knows this output (board and output exist).
  std::function<bool(const OutputID&)> outputExists;
  Scheduler* scheduler = nullptr;  // null: the shared scheduler
};

// Logs "Creating powertrains" and makes powertrains 1 to 8.
std::shared_ptr<PowertrainsManager> NewPowertrainsManager(std::shared_ptr<signal::Service> signals,
                                                          std::shared_ptr<config::Service> config,
                                                          std::shared_ptr<recording::Service> tests,
                                                          std::shared_ptr<TransformationsManager> transformations,
                                                          PowertrainsOptions options);

}  // namespace thraxel::core
