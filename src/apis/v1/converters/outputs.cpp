/*
 * Converts core outputs and their identifiers into the API's message and name forms.
 * OutputToPbOutput reads the output's ID, closed state, definition, targets and linked input to
 * fill a pb::Output. The two ID functions translate between the core's OutputID and the
 * board/output pair that the names module parses and formats.
 */
#include "apis/v1/converters/outputs.h"

#include "apis/v1/converters/boards.h"
#include "apis/v1/converters/enums.h"
#include "apis/v1/converters/names.h"

namespace thraxel::apis::v1 {

pb::Output OutputToPbOutput(const core::Output& output) {
  pb::Output message;
  message.set_name(CoreOutputIDToName(output.ID()));
  message.set_closed(output.IsClosed());
  // Returning here leaves alias, type, protocol, ranges and targets at their protobuf defaults.
  if (output.IsClosed()) return message;

  message.set_alias(output.Alias());
  message.set_output_type(ProtocolOutputTypeToPbOutputType(output.Type()));
  const protocol::OutputProtocolType running = output.Protocol();
  message.set_protocol(ProtocolTypeToPbProtocolType(running));
  if (const auto definition = output.Definition()) {
    for (const auto& supported : definition->SupportedProtocols()) {
      if (!supported) continue;
      message.add_supported_protocols(ProtocolTypeToPbProtocolType(supported->Type()));
      // Only the supported protocol matching the running one supplies the range and step. If
      // several entries match, the last one written stays.
      if (supported->Type() == running) {
        message.set_min_system_value(supported->Min());
        message.set_max_system_value(supported->Max());
        message.set_step_size(supported->Step());
      }
    }
  }
  // Both targets are optional; the message field is only set when the converter yields a value.
  if (auto cutoff = OutputTargetToPbOutputTarget(output.Cutoff())) *message.mutable_cutoff_target() = *cutoff;
  if (auto target = OutputTargetToPbOutputTarget(output.Target())) *message.mutable_output_target() = *target;
  if (const auto linked = output.LinkedInput()) {
    if (const auto signal = linked->UserSignal()) message.set_signal_name(SignalIDToName(signal->ID()));
  }
  message.set_min_user_value(output.UserMin());
  message.set_max_user_value(output.UserMax());
  return message;
}

Result<core::OutputID> OutputNameToCoreOutputID(std::string_view name) {
  auto parsed = OutputNameToOutputID(name);
  if (!parsed) return parsed.error();
  // The board ID is moved out of the local parse result, which is not used afterwards.
  return core::OutputID{std::move(parsed->BoardID), parsed->OutputID};
}

std::string CoreOutputIDToName(const core::OutputID& id) { return OutputIDToName({id.BoardID, id.OutputID}); }

}  // namespace thraxel::apis::v1
