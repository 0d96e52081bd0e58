/*
 * Declares the concrete powertrains manager. It owns the eight powertrains in an array indexed by
 * id minus one, and keeps the shared services and options fixed after construction. A separate
 * mutex guards its subscriptions: followers_ holds the transformation and change watches made in
 * Start, and closeWatches_ holds one close watch per output, removed when that output closes. It
 * derives from enable_shared_from_this so OutputCreated can give callbacks a weak pointer to it;
 * this requires the manager to be owned by a shared_ptr.
 */
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "managers/core/powertrains/derived_publisher.h"
#include "managers/core/powertrains/manager.h"
#include "managers/core/powertrains/mapping_registry.h"
#include "managers/core/powertrains/powertrain_impl.h"

namespace thraxel::core {

class PowertrainsManagerImpl final : public PowertrainsManager,
                                     public std::enable_shared_from_this<PowertrainsManagerImpl> {
 public:
  PowertrainsManagerImpl(PowertrainShared shared, PowertrainsOptions options);
  ~PowertrainsManagerImpl() override;

  // Restores the extra inputs' mappings and starts the followers.
  void Start();

  std::vector<PowertrainPtr> Powertrains() const override;
  Result<PowertrainPtr> Powertrain(PowertrainID id) const override;

  Status SetPowertrainInput(PowertrainID id, PowertrainInputType slot,
                            std::optional<resources::SignalSource> source) override;
  Status RemovePowertrainInput(PowertrainID id, PowertrainInputType slot) override;
  Status SetPowertrainOutput(PowertrainID id, const OutputID& output) override;
  Status RemovePowertrainOutput(PowertrainID id) override;
  Status SetPowertrainExtraInputs(PowertrainID id, const std::vector<resources::SignalSource>& sources) override;
  Status SetPowertrainExtraOutputs(PowertrainID id, const std::vector<OutputID>& outputs) override;
  Status SetPowertrainComponentTitle(PowertrainID id, PowertrainComponentType type, const std::string& title) override;
  Status ClearPowertrain(PowertrainID id) override;

  void InputCreated(InputPtr input) override;
  void OutputCreated(OutputPtr output) override;

 private:
  Result<std::shared_ptr<PowertrainImpl>> Find(PowertrainID id) const;
  // Mapped in any powertrain's available slots or available extra inputs.
  bool SourceMappedAnywhere(const resources::SignalSource& source) const;
  void OutputMaybeClosed(const OutputPtr& output);

  const PowertrainShared shared_;
  const PowertrainsOptions options_;
  // Filled in the constructor and never reassigned; each entry locks its own state.
  std::array<std::shared_ptr<PowertrainImpl>, kPowertrainCount> powertrains_;

  // Guards only followers_, closeWatches_ and stopped_, not the powertrains.
  std::mutex subscriptionsMutex_;
  std::vector<std::unique_ptr<observer::Subscription>> followers_;
  // One per open output, until it closes.
  std::map<const core::Output*, std::unique_ptr<observer::Subscription>> closeWatches_;
  // Set by the destructor. Once it is true, OutputCreated stores no new close watch and returns
  // early.
  bool stopped_ = false;
};

}  // namespace thraxel::core
