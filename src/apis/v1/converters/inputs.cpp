/*
 * Builds the API Input message from a core input. Each capability flag is written next to its
 * current value. The raw and user signal names, along with the user signal's user and system
 * limits, are filled only when the input has those signals.
 */
#include "apis/v1/converters/inputs.h"

#include "apis/v1/converters/enums.h"
#include "apis/v1/converters/names.h"

namespace thraxel::apis::v1 {

pb::Input InputToPbInput(const core::Input& input) {
  pb::Input message;
  message.set_name(InputIDToName(input.ID()));
  message.set_closed(input.IsClosed());
  message.set_alias(input.Alias());
  message.set_input_type(InputTypeToPbInputType(input.Type()));

  // Capabilities are read once and reused for every has_ flag.
  const core::InputCapabilities can = input.Capabilities();
  message.set_has_tare(can.tare);
  // The tare offset, enabled, reversed and divider values are written even when the matching
  // capability flag is false.
  message.set_tare_offset(input.TareOffset());
  message.set_debug_only(can.debugOnly);
  message.set_has_enable_switch(can.enableSwitch);
  message.set_enabled(input.Enabled());
  message.set_has_reverse(can.reverse);
  message.set_reversed(input.Reversed());
  message.set_has_integer_divider(can.integerDivider);
  message.set_integer_divider(input.Divider());

  // An input without a raw signal leaves raw_signal_name empty. The same goes for the user signal
  // and its limit fields.
  if (const auto raw = input.RawSignal()) message.set_raw_signal_name(SignalIDToName(raw->ID()));
  if (const auto user = input.UserSignal()) {
    message.set_signal_name(SignalIDToName(user->ID()));
    message.set_min_user_cutoff(user->UserMin());
    message.set_max_user_cutoff(user->UserMax());
    message.set_has_min_user_cutoff(user->HasUserMin());
    message.set_has_max_user_cutoff(user->HasUserMax());
    message.set_min_system_cutoff(user->SystemMin());
    message.set_max_system_cutoff(user->SystemMax());
  }
  return message;
}

}  // namespace thraxel::apis::v1
