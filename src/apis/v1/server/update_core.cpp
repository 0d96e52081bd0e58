/*
 * Applies a Core update to the manager, one field-mask path at a time. Any error returns at once
 * and leaves earlier changes in place. The cutoffs switch is held back until the whole mask has
 * been walked.
 */
#include "apis/v1/server/update_core.h"

#include <string>

namespace thraxel::apis::v1 {

Status ApplyCoreUpdate(core::Manager& manager, const pb::Core& core, const google::protobuf::FieldMask& mask) {
  bool cutoffsDisabledRequested = false;
  for (const std::string& path : mask.paths()) {
    if (path == "debug") {
      manager.SetDebug(core.debug());
    } else if (path == "developer") {
      if (Status status = manager.SetDeveloper(core.developer(), core.dev_password()); !status.ok()) return status;
    } else if (path == "dev_password") {
      // Read with "developer".
    } else if (path == "dev_cutoffs_disabled") {
      // Deferred so that a "developer" path anywhere in the same mask has already taken effect
      // when developer mode is checked below.
      cutoffsDisabledRequested = true;
    } else if (path == "low_pass_filter_cutoff_hz") {
      return Error("adjustment of cutoff frequency feature not supported");
    } else {
      return Error("unsupported field mask path: " + path);
    }
  }
  if (cutoffsDisabledRequested) {
    core::StatePtr state = manager.State();
    // With no state, or outside developer mode, the request is dropped and the result is still OK.
    if (state && state->Developer()) return manager.SetCutoffsDisabled(core.dev_cutoffs_disabled());
  }
  return OkStatus();
}

}  // namespace thraxel::apis::v1
