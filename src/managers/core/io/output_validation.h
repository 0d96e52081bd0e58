#pragma once

#include "resources/error.h"
#include "services/hardware/protocol/definitions.h"
#include "services/hardware/protocol/output_target.h"

namespace thraxel::core {

// Checks an output's target and cutoff target against its user range and the
// range of its current protocol (`definition`, nullptr when the output does not
// support `protocol`). Every check runs; when several fail, the message of the
// last one in the order below is returned, and the values, the protocol
// definition, the protocol and the error are logged.
//   user range inside the protocol's range and not empty; rate limits not
//   negative; an active target and the cutoff value inside the user range.
Status ValidateOutput(const protocol::OutputTargetPtr& target, const protocol::OutputTargetPtr& cutoff, float userMin,
                      float userMax, const protocol::OutputProtocolDefinitionPtr& definition,
                      protocol::OutputProtocolType protocol);

}  // namespace thraxel::core
