#pragma once

#include "services/signal/signal.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// Signal statistics in the API (the signal itself: SignalToPbSignal in boards.h).
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// The signal's name and its measured update rate.
pb::SignalStat SignalToPbSignalStat(const signal::Signal& signal);

}  // namespace thraxel::apis::v1
