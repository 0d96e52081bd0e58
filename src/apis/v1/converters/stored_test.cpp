/*
 * Rebuilds the API view of a stored test from the system snapshot saved with it. Anonymous helpers
 * each convert one snapshot entity (board, input, output, powertrain or transformation) into its
 * API message. They read stored enum integers through FromWire and turn IDs into names through the
 * names module. SourceName validates stored signal sources, and its error aborts the powertrain
 * and transformation conversions. TestToPbTest reads the snapshot once, runs the helpers over each
 * list in order, and adds the test's own times, title, counts and path.
 */
#include "apis/v1/converters/stored_test.h"

#include <algorithm>
#include <map>

#include "apis/v1/converters/enums.h"
#include "apis/v1/converters/names.h"
#include "apis/v1/converters/recorder.h"
#include "resources/log.h"
#include "resources/wire_enum.h"
#include "services/recording/timestamp_conversion.h"

namespace thraxel::apis::v1 {
namespace {

// Rebuilds the core's input ID from the stored serial number and wraps the stored number in
// InputNumber.
resources::InputID ToInputID(const ::benchmark::InputID& id) {
  return {id.board_serial_number(), resources::InputNumber(id.id())};
}

// Same shape for outputs, with the number wrapped in protocol::OutputID.
BoardOutputID ToOutputID(const ::benchmark::OutputID& id) {
  return {id.board_serial_number(), protocol::OutputID(id.id())};
}

// The name of a stored source; the error is logged.
Result<std::string> SourceName(const ::benchmark::SignalSource& stored) {
  auto source = PbSignalSourceToSignalSource(stored);
  if (!source.ok()) {
    LOG("{}", source.Message());
    // The error is returned unchanged after logging, so callers receive it too.
    return source.error();
  }
  return SignalSourceToName(*source);
}

pb::Board SnapshotBoard(const ::benchmark::Board& board) {
  pb::Board message;
  // The board's name is derived from its stored path, not from its serial number.
  message.set_name(BoardPathToName(board.path()));
  message.set_path(board.path());
  message.set_ready(board.ready());
  message.set_firmware_version(board.firmware_version());
  message.set_display_name(board.display_name());
  message.set_model_number(board.model_number());
  message.set_serial_number(board.serial_number());
  message.set_runtime_error(board.runtime_error());
  message.set_disconnected(board.disconnected());
  return message;
}

pb::Input SnapshotInput(const ::benchmark::Input& input) {
  pb::Input message;
  message.set_name(InputIDToName(ToInputID(input.id())));
  message.set_closed(input.closed());
  message.set_alias(input.alias());
  // The stored integer goes through FromWire into the resources enum before the API enum mapping.
  message.set_input_type(InputTypeToPbInputType(resources::FromWire<resources::InputType>(input.input_type())));
  message.set_has_tare(input.has_tare());
  message.set_tare_offset(input.tare_offset());
  message.set_debug_only(input.debug_only());
  message.set_has_reverse(input.has_reverse());
  message.set_reversed(input.reversed());
  message.set_has_integer_divider(input.has_integer_divider());
  // The stored field is `divider`; it fills the API's integer_divider.
  message.set_integer_divider(input.divider());
  message.set_signal_name(SignalIDToName(input.signal_id()));
  message.set_raw_signal_name(SignalIDToName(input.raw_signal_id()));
  message.set_min_user_cutoff(input.min_user_cutoff());
  message.set_max_user_cutoff(input.max_user_cutoff());
  message.set_has_min_user_cutoff(input.has_min_user_cutoff());
  message.set_has_max_user_cutoff(input.has_max_user_cutoff());
  message.set_min_system_cutoff(input.min_system_cutoff());
  message.set_max_system_cutoff(input.max_system_cutoff());
  return message;
}

// Only fields the snapshot holds are set here: no supported protocols, system or user ranges, or
// targets, unlike the live OutputToPbOutput.
pb::Output SnapshotOutput(const ::benchmark::Output& output, const ::benchmark::System& snapshot) {
  pb::Output message;
  message.set_name(OutputIDToName(ToOutputID(output.id())));
  message.set_closed(output.closed());
  message.set_alias(output.alias());
  message.set_output_type(
      ProtocolOutputTypeToPbOutputType(resources::FromWire<protocol::OutputType>(output.output_type())));
  message.set_protocol(
      ProtocolTypeToPbProtocolType(resources::FromWire<protocol::OutputProtocolType>(output.output_protocol_type())));
  // Every snapshot input is scanned for each output. An output whose linked input is absent keeps
  // an empty signal name.
  for (const auto& input : snapshot.inputs()) {  // the last match wins
    if (input.id().board_serial_number() == output.input_id().board_serial_number() &&
        input.id().id() == output.input_id().id()) {
      message.set_signal_name(SignalIDToName(input.signal_id()));
    }
  }
  return message;
}

// Same five fields as MutableSlotName in powertrains.cpp, but keyed by the stored integer 1 to 5.
// Any other value gives null.
std::string* PowertrainInputSlot(pb::Powertrain& message, int32_t type) {
  switch (type) {
    case 1:
      return message.mutable_voltage_input_name();
    case 2:
      return message.mutable_current_input_name();
    case 3:
      return message.mutable_thrust_input_name();
    case 4:
      return message.mutable_torque_input_name();
    case 5:
      return message.mutable_rotation_speed_input_name();
    default:
      return nullptr;
  }
}

// Keyed by the stored component enum constants; any other value gives null, and the caller then
// drops that component's title.
std::string* ComponentTitleSlot(pb::Powertrain& message, int32_t type) {
  switch (type) {
    case ::benchmark::ESC_COMPONENT_TYPE:
      return message.mutable_esc_display_name();
    case ::benchmark::MOTOR_COMPONENT_TYPE:
      return message.mutable_motor_display_name();
    case ::benchmark::PROPELLER_COMPONENT_TYPE:
      return message.mutable_propeller_display_name();
    case ::benchmark::POWER_SOURCE_COMPONENT_TYPE:
      return message.mutable_power_source_display_name();
    default:
      return nullptr;
  }
}

// The powertrain, or nullopt when it holds nothing but its name.
Result<std::optional<pb::Powertrain>> SnapshotPowertrain(const ::benchmark::Powertrain& powertrain) {
  pb::Powertrain message;
  for (const auto& derived : powertrain.derived()) {
    auto* signal = message.add_powertrain_signals();
    signal->set_signal_name(SignalIDToName(derived.signal_id()));
    // The stored integer is cast straight to the API enum, with no mapping function in between.
    signal->set_type(static_cast<pb::PowertrainSignalType>(derived.powertrain_signal_type()));
  }
  for (const auto& output : powertrain.extra_outputs())
    message.add_extra_output_names(OutputIDToName(ToOutputID(output)));
  for (const auto& input : powertrain.extra_inputs()) {
    auto name = SourceName(input);
    // One invalid extra input fails the whole powertrain, and TestToPbTest then fails the whole
    // test.
    if (!name.ok()) return name.error();
    message.add_extra_input_names(std::move(*name));
  }
  for (const auto& component : powertrain.components()) {
    if (auto* slot = ComponentTitleSlot(message, component.type())) *slot = component.name();
  }
  if (powertrain.has_throttle_output()) {
    message.set_throttle_output_name(OutputIDToName(ToOutputID(powertrain.throttle_output())));
  }
  for (const auto& input : powertrain.inputs()) {
    auto name = SourceName(input.signal_source());
    if (!name.ok()) return name.error();
    std::string* slot = PowertrainInputSlot(message, input.powertrain_input_type());
    // The source has already been validated above, so an invalid source fails the conversion even
    // when its input type is unknown. A valid one of unknown type is only logged and skipped.
    if (slot == nullptr) {
      LOG("UNKNOWN POWERTRAIN INPUT TYPE: {}", input.powertrain_input_type());
      continue;
    }
    *slot = std::move(*name);
  }
  // Measured before the name is set, so a powertrain whose only content is its ID gives nullopt.
  if (message.ByteSizeLong() == 0) return std::optional<pb::Powertrain>();
  message.set_name(PowertrainIDToName(powertrain.id()));
  return std::optional<pb::Powertrain>(std::move(message));
}

// Copies the stored transformation field by field as TransformationToPbInputTransformation does
// for a live one. It does not set is_draft.
Result<pb::InputTransformation> SnapshotTransformation(const ::benchmark::Transformation& transformation) {
  pb::InputTransformation message;
  // The stored ID sits one level down, inside the transformation_id message.
  message.set_transformation_name(TransformationIDToName(transformation.transformation_id().transformation_id()));
  *message.mutable_create_time() = transformation.create_time();
  message.set_alias(transformation.alias());
  message.set_input_type(
      InputTypeToPbInputType(resources::FromWire<resources::InputType>(transformation.input_type())));
  message.set_custom_unit_symbol(transformation.custom_unit_symbol());
  message.set_signal_name(SignalIDToName(transformation.signal_id()));
  message.set_min_system_cutoff(transformation.min_system_cutoff());
  message.set_max_system_cutoff(transformation.max_system_cutoff());
  message.set_min_user_cutoff(transformation.min_user_cutoff());
  message.set_max_user_cutoff(transformation.max_user_cutoff());
  message.set_has_min_user_cutoff(transformation.has_min_user_cutoff());
  message.set_has_max_user_cutoff(transformation.has_max_user_cutoff());
  message.set_zelkor_robotics(transformation.zelkor_robotics());
  message.set_calibration_formula(transformation.calibration_formula());
  for (const auto& input : transformation.calibration_formula_inputs()) {
    auto name = SourceName(input);
    if (!name.ok()) return name.error();
    message.add_calibration_formula_inputs(std::move(*name));
  }
  message.set_fixed_inputs(transformation.fixed_inputs());
  return message;
}

}  // namespace

// Each ID is passed on whenever it is present, so NewSignalSource alone judges a source that holds
// both or neither.
Result<resources::SignalSource> PbSignalSourceToSignalSource(const ::benchmark::SignalSource& source) {
  std::optional<resources::InputID> input;
  std::optional<resources::TransformationID> transformation;
  if (source.has_input_id()) input = ToInputID(source.input_id());
  if (source.has_transformation_id()) transformation = source.transformation_id().transformation_id();
  return resources::NewSignalSource(std::move(input), std::move(transformation));
}

Result<pb::Test> TestToPbTest(const recording::StoredTest& test, bool developer) {
  pb::Test message;
  for (const auto& segment : test.ContinuousSegments()) {
    if (auto converted = ContinuousSegmentToPbContinuousSegment(segment)) {
      *message.add_continuous_segments() = std::move(*converted);
    }
  }
  // The snapshot is copied once, so every list and SnapshotOutput's input lookup read the same
  // data.
  const ::benchmark::System snapshot = test.Snapshot();
  for (const auto& board : snapshot.boards()) *message.add_boards() = SnapshotBoard(board);
  for (const auto& input : snapshot.inputs()) *message.add_inputs() = SnapshotInput(input);
  for (const auto& output : snapshot.outputs()) *message.add_outputs() = SnapshotOutput(output, snapshot);
  for (const auto& powertrain : snapshot.powertrains()) {
    auto converted = SnapshotPowertrain(powertrain);
    if (!converted.ok()) return converted.error();
    // An empty powertrain comes back as nullopt and is left out of the message.
    if (converted->has_value()) *message.add_powertrains() = std::move(**converted);
  }
  for (const auto& transformation : snapshot.transformations()) {
    // Skipping happens before conversion, so an invalid source inside an internal transformation
    // never fails a non-developer's request.
    if (transformation.is_internal() && !developer) continue;
    auto converted = SnapshotTransformation(transformation);
    if (!converted.ok()) return converted.error();
    *message.add_input_transformations() = std::move(*converted);
  }
  message.set_name(TestUUIDToName(test.Uuid()));
  *message.mutable_create_time() = snapshot.timestamp();
  recording::ToProto(test.StartTime(), message.mutable_start_time());
  recording::ToProto(test.EndTime(), message.mutable_end_time());
  message.set_title(test.Title());
  message.set_manual_samples_count(test.ManualSamplesCount());
  message.set_low_pass_filter_cutoff_hz(snapshot.low_pass_filter_cutoff_hz());
  std::string path = test.Path();
  // Every forward slash becomes a backslash; for example "a/b/c.ext" is sent as "a\b\c.ext".
  std::replace(path.begin(), path.end(), '/', '\\');
  message.set_local_file_path(std::move(path));
  return message;
}

}  // namespace thraxel::apis::v1
