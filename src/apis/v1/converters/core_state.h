#pragma once

#include "managers/core/state/state.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// The core state between the core and the API.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// The mode flags, the taring flag, the cutoff in force (absent when none), the
// end of the running action sequence (always present, the zero time point
// included) and the given filter cutoff. The token, the core signals and the
// password stay empty.
pb::Core StateToPbCore(const core::State& state, float lowPassFilterCutoffHz);

}  // namespace thraxel::apis::v1
