#pragma once

#include <cstdint>
#include <optional>

#include "resources/sample.h"

namespace thraxel::core {

// A powertrain's number, 1 to 8.
using PowertrainID = int32_t;
inline constexpr PowertrainID kPowertrainCount = 8;

// The primary measurement slots. The numbers are stored in the configuration.
enum class PowertrainInputType : int32_t {
  Unknown = 0,
  VoltageHVInput = 1,
  CurrentHallCurrent = 2,
  ForceFZ = 3,  // thrust
  TorqueMZ = 4,
  RotationSpeedFrequency = 5,
};

// The derived signals of a powertrain.
enum class PowertrainSignalType : int32_t {
  ElectricalPowerWatt = 1,
  MechanicalPowerWatt = 2,
  MotorAndESCEfficiencyRatio = 3,
  PropellerEfficiencyNewtonPerWatt = 4,
  PowertrainEfficiencyNewtonPerWatt = 5,
};

enum class PowertrainComponentType : int32_t {
  Unknown = 0,
  ESC = 1,
  Motor = 2,
  Propeller = 3,
  PowerSource = 4,
};

// The slot an input type may fill, if any (the compatibility table).
std::optional<PowertrainInputType> CompatibleSlot(resources::InputType type);

}  // namespace thraxel::core
