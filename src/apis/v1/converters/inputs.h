#pragma once

#include "managers/core/io/input.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// Core inputs in the API.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// Everything the input reports now, also for a closed input: its capabilities,
// settings, both signal names and the limits of its user signal. display_name
// and developer_only stay empty (the core has neither).
pb::Input InputToPbInput(const core::Input& input);

}  // namespace thraxel::apis::v1
