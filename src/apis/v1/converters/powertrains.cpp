/*
 * Builds the API's Powertrain message from a core powertrain. Two switch helpers map a core slot
 * or component type to a pointer at the matching string field of the message, giving null when
 * there is none. PowertrainToPbPowertrain writes the derived signals, extra inputs and outputs,
 * and throttle name directly. It writes slot sources and component titles through those helpers.
 */
#include "apis/v1/converters/powertrains.h"

#include "apis/v1/converters/enums.h"
#include "apis/v1/converters/names.h"
#include "apis/v1/converters/outputs.h"

namespace thraxel::apis::v1 {

// The returned pointer aims into `message`, so assigning through it sets that field. It stays
// usable only while the message lives.
std::string* MutableSlotName(pb::Powertrain& message, core::PowertrainInputType slot) {
  using Slot = core::PowertrainInputType;
  switch (slot) {
    case Slot::VoltageHVInput:
      return message.mutable_voltage_input_name();
    case Slot::CurrentHallCurrent:
      return message.mutable_current_input_name();
    case Slot::ForceFZ:
      return message.mutable_thrust_input_name();
    case Slot::TorqueMZ:
      return message.mutable_torque_input_name();
    case Slot::RotationSpeedFrequency:
      return message.mutable_rotation_speed_input_name();
    case Slot::Unknown:
      break;
  }
  // Reached for Unknown and for any value outside the listed enumerators, so callers must check
  // for null before writing.
  return nullptr;
}

std::string* MutableComponentTitle(pb::Powertrain& message, core::PowertrainComponentType type) {
  using Component = core::PowertrainComponentType;
  switch (type) {
    case Component::ESC:
      return message.mutable_esc_display_name();
    case Component::Motor:
      return message.mutable_motor_display_name();
    case Component::Propeller:
      return message.mutable_propeller_display_name();
    case Component::PowerSource:
      return message.mutable_power_source_display_name();
    case Component::Unknown:
      break;
  }
  return nullptr;
}

pb::Powertrain PowertrainToPbPowertrain(const core::Powertrain& powertrain) {
  pb::Powertrain message;
  // std::map: ascending order of type.
  for (const auto& [type, signal] : powertrain.DerivedSignals()) {
    auto* entry = message.add_powertrain_signals();
    entry->set_signal_name(SignalIDToName(signal));
    // The type is handed over as its raw integer, so the conversion relies on the core and API
    // numbering lining up.
    entry->set_type(PowertrainSignalTypeToPbPowertrainSignalType(static_cast<int32_t>(type)));
  }
  for (const auto& source : powertrain.ExtraInputs()) message.add_extra_input_names(SignalSourceToName(source));
  for (const auto& output : powertrain.ExtraOutputs()) message.add_extra_output_names(CoreOutputIDToName(output));
  message.set_name(PowertrainIDToName(powertrain.ID()));
  if (const auto throttle = powertrain.Output()) message.set_throttle_output_name(CoreOutputIDToName(throttle->ID()));
  for (const auto& [slot, source] : powertrain.Inputs()) {
    // A slot with no field, such as Unknown, is skipped, and its source does not appear in the
    // message.
    if (std::string* field = MutableSlotName(message, slot)) *field = SignalSourceToName(source);
  }
  for (const auto& [type, title] : powertrain.ComponentTitles()) {
    // As with slots, a title whose component type has no field is dropped without notice.
    if (std::string* field = MutableComponentTitle(message, type)) *field = title;
  }
  return message;
}

}  // namespace thraxel::apis::v1
