#pragma once

#include <vector>

#include "managers/core/manager/timed_action.h"
#include "resources/error.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// Timed action sequences from the API.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// One action: its output targets in order (an output name that does not parse
// gives the name parser's error, a target without values "missing output target
// in output target action"), its time and its sample flag. trigger_cutoff is not
// read. An absent action_time, like the API's zero time, becomes the zero time
// point (which the manager refuses with its own message); a time beyond the
// range of a time point is clamped to its end, never wrapped.
Result<core::TimedAction> PbTimedActionToTimedAction(const pb::TimedAction& action);

// Every action in order; the first error ends the conversion.
Result<std::vector<core::TimedAction>> PbSequenceToSequence(
    const google::protobuf::RepeatedPtrField<pb::TimedAction>& sequence);

}  // namespace thraxel::apis::v1
