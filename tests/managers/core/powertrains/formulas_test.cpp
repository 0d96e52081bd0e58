// The compatibility table and the derived formulas, evaluated by the formula
// language the transformations use.
#include <gtest/gtest.h>

#include <vector>

#include "managers/core/formula/evaluate.h"
#include "managers/core/powertrains/derived_set.h"

namespace thraxel::core {
namespace {

using resources::InputType;
using Slot = PowertrainInputType;
using Derived = PowertrainSignalType;

// Each row pairs an input type with the slot CompatibleSlot must return. A type measuring the same
// quantity in another form must map to no slot: a general analog voltage, an uncalibrated hall
// current, FX force and MY torque all do. So each slot accepts exactly one input type, and
// RotationSpeed fills the RotationSpeedFrequency slot.
TEST(CompatibleSlotTest, EachSlotTakesItsOneInputType) {
  struct Case {
    InputType type;
    std::optional<Slot> slot;
  };
  const Case cases[] = {
      {InputType::VoltageHVInput, Slot::VoltageHVInput},
      {InputType::VoltageGeneralAnalogInput, std::nullopt},  // a voltage, but not the power source's
      {InputType::CurrentHallCurrent, Slot::CurrentHallCurrent},
      {InputType::UncalibratedHallCurrent, std::nullopt},
      {InputType::ForceFZ, Slot::ForceFZ},
      {InputType::ForceFX, std::nullopt},
      {InputType::TorqueMZ, Slot::TorqueMZ},
      {InputType::TorqueMY, std::nullopt},
      {InputType::RotationSpeed, Slot::RotationSpeedFrequency},
      {InputType::OutputValueEscSignal, std::nullopt},
      {InputType::TemperatureIR, std::nullopt},
      {InputType::Unknown, std::nullopt},
  };
  for (const Case& c : cases) {
    // The type is printed as its integer so a failing row can be told apart.
    EXPECT_EQ(CompatibleSlot(c.type), c.slot) << "input type " << static_cast<int>(c.type);
  }
}

// Builds the source for input n on board COM3. The nullopt leaves it without a transformation
// name. The result is dereferenced unchecked, so creation is expected to succeed. Equal n give
// equal sources, which the vector comparisons below depend on.
resources::SignalSource Input(int64_t n) {
  return *resources::NewSignalSource(resources::InputID{"COM3", resources::InputNumber(n)}, std::nullopt);
}

// With voltage, current and thrust filled, only electrical power (pst-1) and powertrain efficiency
// (pst-5) are built. IDs take the form internal-pt-<powertrain>-pst-<n>, and iteration yields them
// in that order.
TEST(DerivedSetTest, TypesAppearWhenAllTheirSlotsAreFilled) {
  std::map<Slot, std::optional<resources::SignalSource>> slots = {
      {Slot::VoltageHVInput, Input(1)}, {Slot::CurrentHallCurrent, Input(2)}, {Slot::ForceFZ, Input(3)}};
  DerivedSet set = BuildDerivedSet(1, slots);
  std::vector<std::string> ids;
  for (const auto& [type, t] : set) ids.push_back(t.ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"internal-pt-1-pst-1", "internal-pt-1-pst-5"}));
  // Inputs in the formula's parameter order: voltage, current, thrust.
  EXPECT_EQ(set.at(Derived::PowertrainEfficiencyNewtonPerWatt).CalibrationFormulaInputs(),
            (std::vector<resources::SignalSource>{Input(1), Input(2), Input(3)}));
  // A derived record is expected to have no fixed inputs, to not be a draft, to carry the Unknown
  // input type, and, for powertrain 1, a create time of one microsecond.
  const auto& record = set.at(Derived::ElectricalPowerWatt);
  EXPECT_TRUE(record.IsZelkorRobotics());
  EXPECT_FALSE(record.FixedInputs());
  EXPECT_FALSE(record.IsDraft());
  EXPECT_EQ(record.InputType(), InputType::Unknown);
  EXPECT_EQ(record.CreateTime(), resources::TimePoint(std::chrono::microseconds(1)));

  // Adding torque and rotation speed completes all five types. Motor and ESC efficiency becomes
  // pst-3, and mechanical power takes rotation speed before torque.
  slots[Slot::TorqueMZ] = Input(4);
  slots[Slot::RotationSpeedFrequency] = Input(5);
  DerivedSet all = BuildDerivedSet(7, slots);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.at(Derived::MotorAndESCEfficiencyRatio).ID(), "internal-pt-7-pst-3");
  EXPECT_EQ(all.at(Derived::MechanicalPowerWatt).CalibrationFormulaInputs(),
            (std::vector<resources::SignalSource>{Input(5), Input(4)}));

  // Two builds of one mapping compare equal; another source does not.
  EXPECT_TRUE(SameDerivedSet(all, BuildDerivedSet(7, slots)));
  // Swapping only the thrust source makes the sets differ, so SameDerivedSet compares sources and
  // not just which types are present.
  slots[Slot::ForceFZ] = Input(9);
  EXPECT_FALSE(SameDerivedSet(all, BuildDerivedSet(7, slots)));
  // Setting current back to nullopt drops the three types that need current.
  slots[Slot::CurrentHallCurrent] = std::nullopt;
  EXPECT_EQ(BuildDerivedSet(7, slots).size(), 2u);  // mechanical power and propeller efficiency
}

// Ratios are clamped to plus or minus 2 and newton-per-watt values to plus or minus 5, and a zero
// denominator gives 0. Example: motor and ESC efficiency 360*1/(12*10) = 3 is clamped to 2, and
// powertrain efficiency 70/(1*10) = 7 is clamped to 5.
TEST(DerivedFormulaTest, ValuesFromKnownInputs) {
  struct Case {
    Derived type;
    std::vector<double> params;  // in the formula's input order
    float expected;
  };
  const Case cases[] = {
      {Derived::ElectricalPowerWatt, {12, 10}, 120},
      {Derived::MechanicalPowerWatt, {500, 0.2}, 100},
      // Motor and ESC efficiency: mechanical over electrical power.
      {Derived::MotorAndESCEfficiencyRatio, {12, 10, 400, 0.15}, 0.5},
      {Derived::MotorAndESCEfficiencyRatio, {0, 10, 400, 0.15}, 0},  // no electrical power
      {Derived::MotorAndESCEfficiencyRatio, {12, 10, 360, 1}, 2},    // 3 clamped
      {Derived::MotorAndESCEfficiencyRatio, {12, 10, -360, 1}, -2},
      // Propeller efficiency: thrust over mechanical power.
      {Derived::PropellerEfficiencyNewtonPerWatt, {100, 0.5, 25}, 0.5},
      {Derived::PropellerEfficiencyNewtonPerWatt, {100, 0, 25}, 0},
      {Derived::PropellerEfficiencyNewtonPerWatt, {10, 1, 70}, 5},  // 7 clamped
      // Powertrain efficiency: thrust over electrical power.
      {Derived::PowertrainEfficiencyNewtonPerWatt, {12, 10, 30}, 0.25},
      {Derived::PowertrainEfficiencyNewtonPerWatt, {12, 0, 30}, 0},
      {Derived::PowertrainEfficiencyNewtonPerWatt, {1, 10, 70}, 5},
      {Derived::PowertrainEfficiencyNewtonPerWatt, {1, 10, -70}, -5},
  };
  for (const Case& c : cases) {
    const DerivedFormula& f = FormulaOf(c.type);
    // Checking the count first keeps a row from evaluating with too few or too many parameters.
    ASSERT_EQ(f.slots.size(), c.params.size());
    auto value = formula::EvaluateFormula(f.formula, c.params);
    // An evaluation error stops this row and prints the formula text with the error message.
    ASSERT_TRUE(value.ok()) << f.formula << ": " << value.Message();
    EXPECT_FLOAT_EQ(*value, c.expected) << "type " << static_cast<int>(c.type) << " " << f.formula;
  }
}

}  // namespace
}  // namespace thraxel::core
