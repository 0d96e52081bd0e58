#pragma once

#include <utility>

#include "managers/core/manager/manager.h"
#include "resources/error.h"

namespace thraxel::apis::v1 {

// Runs `work` with the manager; a server started without one (tests of the
// server itself) answers every such call with an error instead of crashing.
template <typename Work>
Status WithManager(const core::ManagerPtr& manager, Work&& work) {
  if (manager == nullptr) return Error("the core is not available");
  return std::forward<Work>(work)(*manager);
}

}  // namespace thraxel::apis::v1
