/*
 * Builds a powertrain's derived transformations from its filled measurement slots, and compares
 * two such sets. FormulaOf gives each derived type a formula over parameters a to d and the slots
 * that feed them. BuildDerivedSet makes one transformation record for each derived type whose
 * slots are all filled, using the identifier from DerivedTransformationID and a fixed creation
 * time. SameDerivedSet lets a caller tell whether a rebuilt set differs from the previous one.
 */
#include "managers/core/powertrains/derived_set.h"

#include <chrono>

#include <fmt/format.h>

#include "resources/log.h"

namespace thraxel::core {
namespace {

using Slot = PowertrainInputType;

// Internal records carry a fixed creation time so that two builds of one set
// compare equal.
const resources::TimePoint kDerivedCreateTime{std::chrono::microseconds(1)};

// By the slot order in FormulaOf, a*b is voltage times current and c*d is rotation speed times
// torque. Zero electrical power gives 0 instead of a division; otherwise the result is held within
// -2 to 2. Example: a=10, b=2, c=5, d=3 gives 15/20 = 0.75.
constexpr const char* kRatioFormula = "(a*b) != 0 ? clamp((c*d)/(a*b), -2, 2) : 0";
// c is the force slot and a*b is whichever product the table assigns. Zero gives 0; otherwise the
// result is clamped to -5..5. Example: c=30 over a*b=4 is 7.5, held at 5.
constexpr const char* kThrustPerWattFormula = "(a*b) != 0 ? clamp(c/(a*b), -5, 5) : 0";

}  // namespace

// The table is a function-local static, built once on first call. at() throws std::out_of_range
// for a type that is not a key; the shown callers iterate kDerivedTypes, whose five values are
// exactly the table's keys.
const DerivedFormula& FormulaOf(PowertrainSignalType type) {
  static const std::map<PowertrainSignalType, DerivedFormula> table = {
      {PowertrainSignalType::ElectricalPowerWatt, {"a*b", {Slot::VoltageHVInput, Slot::CurrentHallCurrent}}},
      {PowertrainSignalType::MechanicalPowerWatt, {"a*b", {Slot::RotationSpeedFrequency, Slot::TorqueMZ}}},
      {PowertrainSignalType::MotorAndESCEfficiencyRatio,
       {kRatioFormula, {Slot::VoltageHVInput, Slot::CurrentHallCurrent, Slot::RotationSpeedFrequency, Slot::TorqueMZ}}},
      {PowertrainSignalType::PropellerEfficiencyNewtonPerWatt,
       {kThrustPerWattFormula, {Slot::RotationSpeedFrequency, Slot::TorqueMZ, Slot::ForceFZ}}},
      {PowertrainSignalType::PowertrainEfficiencyNewtonPerWatt,
       {kThrustPerWattFormula, {Slot::VoltageHVInput, Slot::CurrentHallCurrent, Slot::ForceFZ}}},
  };
  return table.at(type);
}

// The type is written as its integer value, so powertrain 3 with a type whose value is 2 gives
// "internal-pt-3-pst-2". PowertrainImpl::DerivedSignals finds the records by rebuilding this same
// string.
std::string DerivedTransformationID(PowertrainID powertrain, PowertrainSignalType type) {
  return fmt::format("internal-pt-{}-pst-{}", powertrain, static_cast<int32_t>(type));
}

DerivedSet BuildDerivedSet(PowertrainID powertrain,
                           const std::map<PowertrainInputType, std::optional<resources::SignalSource>>& slots) {
  DerivedSet set;
  for (PowertrainSignalType type : kDerivedTypes) {
    const DerivedFormula& f = FormulaOf(type);
    std::vector<resources::SignalSource> inputs;
    // Stops at the first slot that is missing from the map or holds no source, so the size check
    // below skips any type with an unfilled slot. Example: with only voltage and current filled,
    // only ElectricalPowerWatt is built.
    for (PowertrainInputType slot : f.slots) {
      auto it = slots.find(slot);
      if (it == slots.end() || !it->second) break;
      inputs.push_back(*it->second);
    }
    if (inputs.size() != f.slots.size()) continue;
    // inputs keeps the order of f.slots, which is the order of the formula's a, b, c, d.
    auto record = config::NewTransformation({
        .id = DerivedTransformationID(powertrain, type),
        .createTime = kDerivedCreateTime,
        .zelkorRobotics = true,
        .calibrationFormula = f.formula,
        .calibrationFormulaInputs = std::move(inputs),
        .fixedInputs = false,
        .isDraft = false,
    });
    // A record that cannot be made leaves its type out of the set, even though all its slots are
    // filled.
    if (!record.ok()) {
      LOG("{}", record.error().Message());
      continue;
    }
    set.emplace(type, std::move(*record));
  }
  return set;
}

// Equal sizes, plus every key of a found in b with an equal record, means b has no extra keys, so
// the result does not depend on argument order.
bool SameDerivedSet(const DerivedSet& a, const DerivedSet& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [type, record] : a) {
    auto it = b.find(type);
    if (it == b.end() || !record.Equal(it->second)) return false;
  }
  return true;
}

}  // namespace thraxel::core
