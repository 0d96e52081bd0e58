#pragma once

#include "services/hardware/protocol/output_target.h"

namespace thraxel::core {

// Whether a cutoff has to drive an output back: it has a current target and a
// cutoff target, the current target is active, and its value differs from the
// cutoff's (a NaN on either side counts as different).
bool DrivenAwayFromCutoff(const protocol::OutputTargetPtr& target, const protocol::OutputTargetPtr& cutoff);

}  // namespace thraxel::core
