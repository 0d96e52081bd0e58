/*
 * Checks CapabilitiesOf against a table with one row per input type, each giving seven flags. For
 * every row it also checks HasProcessor, which must hold exactly for enum values 8 to 15. The
 * value 99, outside the named types, must get the same answer as Unknown: only filtered set.
 */
#include "managers/core/io/capabilities.h"

#include <gtest/gtest.h>

#include <vector>

namespace thraxel::core {
namespace {

using T = resources::InputType;

// Flags in the order of the table's columns; divider is compared with integerDivider.
struct Row {
  T type;
  bool tare, reverse, divider, enableSwitch, debugOnly, developerOnly, filtered;
};

TEST(CapabilitiesTest, EveryInputTypeHasItsRow) {
  const std::vector<Row> table = {
      {T::Unknown, false, false, false, false, false, false, true},
      {T::UncalibratedLoadCell, false, false, false, false, true, false, true},
      {T::UncalibratedMainHVInput, false, false, false, false, true, false, true},
      {T::UncalibratedHallCurrent, false, false, false, false, true, false, true},
      {T::UncalibratedGeneralAnalogInput, false, false, false, false, true, false, true},
      {T::UncalibratedPT100, false, false, false, false, true, false, true},
      {T::VoltageHVInput, false, false, false, false, false, false, true},
      {T::VoltageGeneralAnalogInput, false, false, false, false, false, false, true},
      {T::CurrentHallCurrent, true, false, false, false, false, false, true},
      {T::ForceFX, true, true, false, false, false, true, true},
      {T::ForceFY, true, true, false, false, false, true, true},
      {T::ForceFZ, true, true, false, false, false, false, true},
      {T::TorqueMX, true, true, false, false, false, true, true},
      {T::TorqueMY, true, true, false, false, false, true, true},
      {T::TorqueMZ, true, true, false, false, false, false, true},
      {T::RotationSpeed, false, false, true, false, false, false, true},
      {T::OutputValueEscSignal, false, false, false, false, false, true, false},
      {T::OutputValueServoSignal, false, false, false, false, false, true, false},
      {T::AccelerometerAX, false, false, false, false, false, false, true},
      {T::AccelerometerAY, false, false, false, false, false, false, true},
      {T::AccelerometerAZ, false, false, false, false, false, false, true},
      {T::AccelerometerVibrationLevel, false, false, false, false, false, true, true},
      {T::TemperatureIR, false, false, false, false, false, false, true},
      {T::TemperaturePT100, false, false, false, true, false, false, true},
      {T::AirspeedDifferentialPressure, false, false, false, false, false, true, true},
      {T::VoltageVin, false, false, false, false, true, false, true},
      {static_cast<T>(99), false, false, false, false, false, false, true},
  };
  for (const Row& row : table) {
    // Traces the enum's integer value so a failing row can be found.
    SCOPED_TRACE(static_cast<int>(row.type));
    const InputCapabilities c = CapabilitiesOf(row.type);
    EXPECT_EQ(c.tare, row.tare);
    EXPECT_EQ(c.reverse, row.reverse);
    EXPECT_EQ(c.integerDivider, row.divider);
    EXPECT_EQ(c.enableSwitch, row.enableSwitch);
    EXPECT_EQ(c.debugOnly, row.debugOnly);
    EXPECT_EQ(c.developerOnly, row.developerOnly);
    EXPECT_EQ(c.filtered, row.filtered);
    // Types 8 to 15 and only they get a separate user signal.
    const int v = static_cast<int>(row.type);
    EXPECT_EQ(c.HasProcessor(), v >= 8 && v <= 15);
  }
}

}  // namespace
}  // namespace thraxel::core
