/*
 * Builds the protobuf records of core inputs, outputs and boards for the system snapshot. Each
 * function fills a fresh message field by field and returns it. Enums are stored as their int32_t
 * values, and 64-bit ids are narrowed to 32 bits.
 */
#include "managers/core/io/snapshot_records.h"

namespace thraxel::core {

namespace {
// A plain static_cast to int32_t, so an id or signal id outside the int32_t range is not kept
// unchanged.
int32_t Narrow(int64_t value) { return static_cast<int32_t>(value); }
}  // namespace

::benchmark::Input InputRecord(const InputRecordFields& f) {
  ::benchmark::Input r;
  r.mutable_id()->set_board_serial_number(f.id.BoardID);
  r.mutable_id()->set_id(Narrow(f.id.InputID.Value()));
  r.set_input_type(static_cast<int32_t>(f.type));
  r.set_signal_id(Narrow(f.signalID));
  r.set_raw_signal_id(Narrow(f.rawSignalID));
  r.set_alias(f.alias);
  r.set_reversed(f.reversed);
  r.set_divider(f.divider);
  r.set_tare_offset(f.tareOffset);
  r.set_has_tare(f.capabilities.tare);
  r.set_has_reverse(f.capabilities.reverse);
  r.set_has_integer_divider(f.capabilities.integerDivider);
  r.set_debug_only(f.capabilities.debugOnly);
  r.set_closed(f.closed);
  r.set_min_user_cutoff(f.userMin);
  r.set_max_user_cutoff(f.userMax);
  // The presence flags are written next to the limit values. The limits themselves are written
  // even when their flag is false.
  r.set_has_min_user_cutoff(f.hasUserMin);
  r.set_has_max_user_cutoff(f.hasUserMax);
  r.set_min_system_cutoff(f.systemMin);
  r.set_max_system_cutoff(f.systemMax);
  return r;
}

::benchmark::Output OutputRecord(const OutputID& id, const resources::InputID& linkedInput, protocol::OutputType type,
                                 const std::string& alias, protocol::OutputProtocolType protocol, bool closed) {
  ::benchmark::Output r;
  r.mutable_id()->set_board_serial_number(id.BoardID);
  r.mutable_id()->set_id(Narrow(id.OutputID.Value()));
  // The linked input's id is written in the same two-field form as the output's own id.
  r.mutable_input_id()->set_board_serial_number(linkedInput.BoardID);
  r.mutable_input_id()->set_id(Narrow(linkedInput.InputID.Value()));
  r.set_output_type(static_cast<int32_t>(type));
  r.set_alias(alias);
  r.set_output_protocol_type(static_cast<int32_t>(protocol));
  r.set_closed(closed);
  return r;
}

::benchmark::Board BoardRecord(hardware::Board& board) {
  ::benchmark::Board r;
  r.set_path(board.Path());
  r.set_disconnected(board.Disconnected());
  r.set_runtime_error(board.RuntimeError());
  r.set_ready(board.Ready());
  // Without a handshake, the serial number, firmware version, display name and model number are
  // left unset in the message.
  if (protocol::HandshakePtr handshake = board.Handshake()) {
    r.set_serial_number(handshake->SerialNumber());
    r.set_firmware_version(handshake->FirmwareVersion());
    r.set_display_name(handshake->DisplayName());
    r.set_model_number(handshake->ModelNumber());
  }
  return r;
}

}  // namespace thraxel::core
