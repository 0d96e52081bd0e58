#pragma once

#include "managers/core/state/cutoff.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// Cutoff conditions between the core and the API.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// The mapped source; for a condition raised by a signal's fuse, also the sample
// that broke the limit and that sample's signal (reported open).
pb::CutoffCondition CutoffConditionToPbCutoffCondition(const core::CutoffCondition& condition);

}  // namespace thraxel::apis::v1
