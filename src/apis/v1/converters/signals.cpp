/*
 * Builds the statistics message for one signal from its ID, written as a name, and its update
 * rate.
 */
#include "apis/v1/converters/signals.h"

#include "apis/v1/converters/names.h"

namespace thraxel::apis::v1 {

pb::SignalStat SignalToPbSignalStat(const signal::Signal& signal) {
  pb::SignalStat message;
  message.set_signal_name(SignalIDToName(signal.ID()));
  message.set_update_rate_hz(signal.UpdateRateHz());
  return message;
}

}  // namespace thraxel::apis::v1
