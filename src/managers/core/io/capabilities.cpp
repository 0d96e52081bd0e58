/*
 * Maps each input type to the capability flags its inputs get. Every case starts from the defaults
 * (no tare, reverse, divider or enable switch, not debug or developer only, filtered) and turns
 * flags on; only the two output value types also turn filtering off.
 */
#include "managers/core/io/capabilities.h"

namespace thraxel::core {

InputCapabilities CapabilitiesOf(resources::InputType type) {
  using T = resources::InputType;
  InputCapabilities c;
  // There is no default case. Any type not listed here returns the defaults unchanged, as Unknown
  // does.
  switch (type) {
    case T::UncalibratedLoadCell:
    case T::UncalibratedMainHVInput:
    case T::UncalibratedHallCurrent:
    case T::UncalibratedGeneralAnalogInput:
    case T::UncalibratedPT100:
    case T::VoltageVin:
      c.debugOnly = true;
      break;
    case T::VoltageHVInput:
    case T::VoltageGeneralAnalogInput:
    case T::AccelerometerAX:
    case T::AccelerometerAY:
    case T::AccelerometerAZ:
    case T::TemperatureIR:
      break;
    case T::CurrentHallCurrent:
      c.tare = true;
      break;
    // X and Y force and torque get the same tare and reverse as the Z axis, but are also hidden
    // outside developer mode.
    case T::ForceFX:
    case T::ForceFY:
    case T::TorqueMX:
    case T::TorqueMY:
      c.tare = true;
      c.reverse = true;
      c.developerOnly = true;
      break;
    case T::ForceFZ:
    case T::TorqueMZ:
      c.tare = true;
      c.reverse = true;
      break;
    case T::RotationSpeed:
      c.integerDivider = true;
      break;
    // These two types are the only ones made with unfiltered signals: the input passes `filtered`
    // to both the raw and the user signal it creates.
    case T::OutputValueEscSignal:
    case T::OutputValueServoSignal:
      c.developerOnly = true;
      c.filtered = false;
      break;
    case T::AccelerometerVibrationLevel:
    case T::AirspeedDifferentialPressure:
      c.developerOnly = true;
      break;
    case T::TemperaturePT100:
      c.enableSwitch = true;
      break;
    case T::Unknown:
      break;
  }
  return c;
}

}  // namespace thraxel::core
