/*
 * Converts hardware boards, output targets, signals and board parameters into API messages,
 * converts parameters back, and turns an external board request's inputs and outputs into protocol
 * definitions. Every function builds a new message from the getters of its argument.
 * BoardToPbBoard reads the board's flags at the moment it is called, and it fills the identity
 * fields only when a handshake is present. The definitions are numbered in request order, and each
 * output points at an input numbered after the inputCount inputs.
 */
#include "apis/v1/converters/boards.h"

#include "apis/v1/converters/enums.h"
#include "apis/v1/converters/names.h"

namespace thraxel::apis::v1 {

pb::Board BoardToPbBoard(hardware::Board& board) {
  pb::Board message;
  // The path is read once and used for both the name and the path field, so the two cannot
  // disagree.
  const std::string path = board.Path();
  message.set_name(BoardPathToName(path));
  message.set_path(path);
  message.set_ready(board.Ready());
  message.set_connecting(board.Connecting());
  message.set_firmware_flashing(board.FirmwareFlashing());
  message.set_disconnected(board.Disconnected());
  message.set_synchronizing(board.Synchronizing());
  message.set_synchronized(board.Synchronized());
  message.set_limit_switch_state(board.LimitSwitchState());
  message.set_busy(board.Busy());
  message.set_firmware_flash_error(board.FirmwareFlashError());
  message.set_connection_error(board.ConnectionError());
  message.set_runtime_error(board.RuntimeError());
  // Each fault code is narrowed to int32 and appended in the board's order.
  for (int code : board.FaultCodes()) message.add_fault_codes(static_cast<int32_t>(code));
  // The synchronisation error's message is written only when an error exists; otherwise the field
  // stays empty.
  if (auto error = board.SynchronisationError()) message.set_synchronisation_error(error->Message());
  if (auto handshake = board.Handshake()) {
    message.set_firmware_version(handshake->FirmwareVersion());
    message.set_expected_firmware_version(handshake->ExpectedFirmwareVersion());
    message.set_display_name(handshake->DisplayName());
    message.set_model_number(handshake->ModelNumber());
    message.set_serial_number(handshake->SerialNumber());
  }
  return message;
}

std::optional<pb::OutputTarget> OutputTargetToPbOutputTarget(const protocol::OutputTargetPtr& target) {
  // A null target pointer gives nullopt rather than an empty message.
  if (!target) return std::nullopt;
  pb::OutputTarget message;
  message.set_active(target->Active());
  message.set_target_value(target->Value());
  message.set_rate_limit_per_second(target->RateLimit());
  return message;
}

pb::Signal SignalToPbSignal(const signal::Signal& signal) {
  pb::Signal message;
  message.set_name(SignalIDToName(signal.ID()));
  message.set_closed(signal.IsClosed());
  return message;
}

pb::BoardParameter ParamToPbParam(const protocol::BoardParameter& parameter) {
  pb::BoardParameter message;
  message.set_parameter_id(parameter.ParameterID());
  message.set_data(parameter.Data());
  return message;
}

protocol::BoardParameter PbParamToParam(const pb::BoardParameter& message) {
  return protocol::NewBoardParameter(message.parameter_id(), message.data());
}

std::vector<protocol::InputDefinitionPtr> ExternalInputsToInputDefinitions(
    const google::protobuf::RepeatedPtrField<pb::ExternalInput>& inputs) {
  std::vector<protocol::InputDefinitionPtr> definitions;
  // The counter starts at 0 and is pre-incremented, so the first input gets ID 1.
  int64_t number = 0;
  for (const auto& input : inputs) {
    definitions.push_back(protocol::NewInputDefinition(protocol::InputID(++number),
                                                       PbInputTypeToInputType(input.input_type()),
                                                       input.min_system_cutoff(), input.max_system_cutoff()));
  }
  return definitions;
}

std::vector<protocol::OutputDefinitionPtr> ExternalOutputsToOutputDefinitions(
    const google::protobuf::RepeatedPtrField<pb::ExternalOutput>& outputs, int inputCount) {
  std::vector<protocol::OutputDefinitionPtr> definitions;
  int64_t number = 0;
  for (const auto& output : outputs) {
    // The counter is incremented before use. With inputCount 3 and two outputs, output 1 reports
    // through input 4 and output 2 through input 5.
    ++number;
    // Each output gets one protocol definition of type Unknown, spanning the request's minimum to
    // maximum at its step size. The last argument repeats min_system_value.
    auto protocolDefinition =
        protocol::NewOutputProtocolDefinition(protocol::OutputProtocolType::Unknown, output.min_system_value(),
                                              output.max_system_value(), output.step_size(), output.min_system_value());
    definitions.push_back(protocol::NewOutputDefinition(
        protocol::OutputID(number), protocol::InputID(inputCount + number),
        PbOutputTypeToProtocolOutputType(output.output_type()), {std::move(protocolDefinition)}));
  }
  return definitions;
}

}  // namespace thraxel::apis::v1
