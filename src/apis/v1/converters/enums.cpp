/*
 * Maps core enumerations to API enumerations and back. Output types and cutoff sources are
 * translated case by case, and unknown values fall to the unknown or zero member. Output protocol
 * and input types go to the wire with a plain cast, while the reverse direction goes through
 * FromWire. Powertrain signal types are range-checked.
 */
#include "apis/v1/converters/enums.h"

#include "resources/wire_enum.h"

namespace thraxel::apis::v1 {

pb::OutputType ProtocolOutputTypeToPbOutputType(protocol::OutputType type) {
  switch (type) {
    case protocol::OutputType::ESC:
      return pb::ESC;
    case protocol::OutputType::Generic:
      // The core's Generic output type is called SERVO on the API side.
      return pb::SERVO;
    default:
      return pb::UNKNOWN_OUTPUT_TYPE;
  }
}

protocol::OutputType PbOutputTypeToProtocolOutputType(int type) {
  switch (type) {
    case pb::ESC:
      return protocol::OutputType::ESC;
    case pb::SERVO:
      return protocol::OutputType::Generic;
    default:
      return protocol::OutputType::Unknown;
  }
}

pb::OutputProtocolType ProtocolTypeToPbProtocolType(protocol::OutputProtocolType type) {
  // The cast keeps the number unchanged, including numbers the proto enum does not name.
  return static_cast<pb::OutputProtocolType>(type);
}

protocol::OutputProtocolType PbProtocolTypeToProtocolType(int type) {
  return resources::FromWire<protocol::OutputProtocolType>(type);
}

pb::InputType InputTypeToPbInputType(resources::InputType type) { return static_cast<pb::InputType>(type); }

resources::InputType PbInputTypeToInputType(int type) { return resources::FromWire<resources::InputType>(type); }

// The mapping goes by value, not by number: core source 4 becomes HARDWARE_DISCONNECTED and 5
// becomes HARDWARE_CONNECTED. A source of 0 or above 5 becomes unknown.
pb::CutoffConditionType CutoffSourceToPbCutoffConditionType(int32_t source) {
  switch (source) {
    case 1:
      return pb::NO_CLIENT;
    case 2:
      return pb::MANUAL;
    case 3:
      return pb::OUT_OF_RANGE_SIGNAL;
    case 4:
      return pb::HARDWARE_DISCONNECTED;
    case 5:
      return pb::HARDWARE_CONNECTED;
    default:
      return pb::UNKNOWN_CUTOFF_CONDITION_TYPE;
  }
}

pb::PowertrainSignalType PowertrainSignalTypeToPbPowertrainSignalType(int32_t type) {
  // Only values 1 through 5 are cast through; for example, 7 becomes
  // UNKNOWN_POWERTRAIN_SIGNAL_TYPE.
  if (type >= 1 && type <= 5) return static_cast<pb::PowertrainSignalType>(type);
  return pb::UNKNOWN_POWERTRAIN_SIGNAL_TYPE;
}

}  // namespace thraxel::apis::v1
