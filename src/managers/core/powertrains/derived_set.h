#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "managers/core/powertrains/types.h"
#include "resources/signal_source.h"
#include "services/config/transformation.h"

namespace thraxel::core {

// A powertrain's derived transformations, by derived type.
using DerivedSet = std::map<PowertrainSignalType, config::Transformation>;

// The primary measurement slots in order: 1 voltage to 5 rotation speed.
inline constexpr PowertrainInputType kPowertrainSlots[] = {
    PowertrainInputType::VoltageHVInput, PowertrainInputType::CurrentHallCurrent, PowertrainInputType::ForceFZ,
    PowertrainInputType::TorqueMZ, PowertrainInputType::RotationSpeedFrequency};

inline constexpr PowertrainSignalType kDerivedTypes[] = {
    PowertrainSignalType::ElectricalPowerWatt, PowertrainSignalType::MechanicalPowerWatt,
    PowertrainSignalType::MotorAndESCEfficiencyRatio, PowertrainSignalType::PropellerEfficiencyNewtonPerWatt,
    PowertrainSignalType::PowertrainEfficiencyNewtonPerWatt};

// How one derived signal is computed: its formula and the slots that give the
// formula's parameters a, b, c, d in order.
struct DerivedFormula {
  std::string formula;
  std::vector<PowertrainInputType> slots;
};
const DerivedFormula& FormulaOf(PowertrainSignalType type);

// "internal-pt-<powertrain>-pst-<type>".
std::string DerivedTransformationID(PowertrainID powertrain, PowertrainSignalType type);

// The derived transformations that the filled slots allow; a type whose slots
// are not all filled is left out (as is one whose record cannot be made, which
// is logged).
DerivedSet BuildDerivedSet(PowertrainID powertrain,
                           const std::map<PowertrainInputType, std::optional<resources::SignalSource>>& slots);

// Same types, and every record equal.
bool SameDerivedSet(const DerivedSet& a, const DerivedSet& b);

}  // namespace thraxel::core
