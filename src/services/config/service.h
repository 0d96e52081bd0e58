#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/error.h"
#include "resources/sample.h"
#include "resources/signal_source.h"
#include "services/config/transformation.h"
#include "services/config/types.h"

namespace thraxel::config {

// The user's settings, kept in CoreConfig.bin in the user-data folder. Every
// setter rewrites the whole file before it returns; a failed save ends the
// process. All operations may be called from any thread; one lock serialises
// them, saves included.
//
// Powertrain numbers and the component and powertrain-input type numbers are
// those of the core's powertrains. Every powertrain operation, readers too,
// creates an empty entry for an unknown powertrain number; it reaches the file
// with the next save.
class Service {
 public:
  virtual ~Service() = default;

  // The saved settings of an input, carrying `id`; none when there are none.
  virtual std::optional<config::InputConfig> InputConfig(const resources::InputID& id) = 0;
  // Replaces the input's entry in place, or appends one; saves.
  virtual void SetInputConfig(const config::InputConfig& c) = 0;

  virtual std::optional<config::OutputConfig> OutputConfig(const config::OutputID& id) = 0;
  // As SetInputConfig. A protocol of 0 is a caller error that stops the process.
  virtual void SetOutputConfig(const config::OutputConfig& c) = 0;

  // The name of the first component of that type; empty when there is none.
  virtual std::string PowertrainComponentName(int32_t powertrain, int32_t componentType) = 0;
  virtual void SetPowertrainComponentName(int32_t powertrain, int32_t componentType, const std::string& name) = 0;

  virtual std::optional<config::OutputID> PowertrainThrottleOutput(int32_t powertrain) = 0;
  virtual void SetPowertrainThrottleOutput(int32_t powertrain, const config::OutputID& output) = 0;

  // The source mapped to that input type: none when the mapping was cleared;
  // "no powertrain input specified" when the type was never mapped; the
  // source's own error when the stored source is malformed.
  virtual Result<std::optional<resources::SignalSource>> PowertrainInput(int32_t powertrain, int32_t inputType) = 0;
  // No source clears the mapping.
  virtual void SetPowertrainInput(int32_t powertrain, int32_t inputType,
                                  const std::optional<resources::SignalSource>& source) = 0;

  virtual Result<std::vector<resources::SignalSource>> PowertrainExtraInputs(int32_t powertrain) = 0;
  virtual void SetPowertrainExtraInputs(int32_t powertrain, const std::vector<resources::SignalSource>& sources) = 0;

  virtual std::vector<config::OutputID> PowertrainExtraOutputs(int32_t powertrain) = 0;
  virtual void SetPowertrainExtraOutputs(int32_t powertrain, const std::vector<config::OutputID>& outputs) = 0;

  // Removes every entry of that powertrain; saves even when there was none.
  virtual void ClearPowertrain(int32_t powertrain) = 0;

  // The live filter's cutoff: always 1 Hz, whatever is stored.
  virtual float LowPassFilterCutoffHz() = 0;
  // Stores and saves the value when it differs from the stored one (a NaN
  // always differs); an equal value is not saved.
  virtual void SetLowPassFilterCutoffHz(float hz) = 0;

  // The stored transformations, validated again. If any of them fails, the
  // error is logged and the list is empty.
  virtual std::vector<Transformation> InputTransformations() = 0;
  // Replaces the stored list and saves. A draft in the list is a caller error
  // that stops the process.
  virtual void SetInputTransformations(const std::vector<Transformation>& transformations) = 0;
};

// Opens and loads CoreConfig.bin in `userPath` (created empty when missing).
// A file that cannot be opened or read stops the process with
// "error while loading <path> file: <reason>" or
// "error while loading <path> data: <reason>"; it is never modified then.
std::shared_ptr<Service> NewService(std::string_view userPath);

}  // namespace thraxel::config
