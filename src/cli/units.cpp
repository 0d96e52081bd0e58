/*
 * Maps the API's input types, taken as plain ints, to a unit symbol and a display name.
 */
#include "cli/units.h"

#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

namespace thraxel::cli {

namespace pb = ::zelkorrobotics::thraxel::v1;

// Types sharing a quantity share a symbol; any type not listed, valid or not, falls to the default
// and has no unit.
std::string UnitOf(int inputType) {
  switch (inputType) {
    case pb::VOLTAGE_HV_INPUT:
    case pb::VOLTAGE_GENERAL_ANALOG_INPUT:
    case pb::VOLTAGE_VIN:
      return "V";
    case pb::CURRENT_HALL_CURRENT:
      return "A";
    case pb::FORCE_FX:
    case pb::FORCE_FY:
    case pb::FORCE_FZ:
      return "N";
    case pb::TORQUE_MX:
    case pb::TORQUE_MY:
    case pb::TORQUE_MZ:
      return "N·m";
    case pb::ROTATION_SPEED_FREQUENCY:
      return "rpm";
    case pb::OUTPUT_VALUE_ESC_SIGNAL:
    case pb::OUTPUT_VALUE_SERVO_SIGNAL:
      return "µs";
    case pb::ACCELEROMETER_AX:
    case pb::ACCELEROMETER_AY:
    case pb::ACCELEROMETER_AZ:
    case pb::ACCELEROMETER_VIBRATION_LEVEL:
      return "g";
    case pb::TEMPERATURE_IR:
    case pb::TEMPERATURE_PT100:
      return "°C";
    case pb::AIRSPEED_DIFFERENTIAL_PRESSURE:
      return "Pa";
    default:
      return "";
  }
}

std::string InputTypeName(int inputType) {
  // Checked before the cast, so a number outside the enum prints as its digits instead of a name.
  if (!pb::InputType_IsValid(inputType)) return std::to_string(inputType);
  return pb::InputType_Name(static_cast<pb::InputType>(inputType));
}

}  // namespace thraxel::cli
