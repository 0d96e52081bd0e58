#include "managers/core/state/activation.h"

namespace thraxel::core {

bool DrivenAwayFromCutoff(const protocol::OutputTargetPtr& target, const protocol::OutputTargetPtr& cutoff) {
  if (!target || !cutoff || !target->Active()) return false;
  // Written so that a NaN on either side compares as different.
  return !(target->Value() == cutoff->Value());
}

}  // namespace thraxel::core
