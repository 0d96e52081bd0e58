#pragma once

#include <grpcpp/grpcpp.h>

#include <utility>

#include "apis/v1/server/handler_status.h"
#include "managers/core/manager/manager.h"
#include "resources/error.h"

namespace thraxel::apis::v1 {

// What a server started without a core manager answers to a call that needs
// one (such a server exists only for tests of the server itself).
inline Error NoManagerError() { return Error("the core manager is not available"); }

// Runs `work(manager)` and finishes the unary call with the status it returns:
//   return CallManager(context, manager_, [&](core::Manager& m) -> Status { ... });
template <typename Work>
grpc::ServerUnaryReactor* CallManager(grpc::CallbackServerContext* context, const core::ManagerPtr& manager,
                                      Work&& work) {
  if (!manager) return FinishUnary(context, NoManagerError());
  return FinishUnary(context, std::forward<Work>(work)(*manager));
}

// Runs `work(manager)`; a server without a manager answers NoManagerError().
template <typename Work>
Status WithManager(const core::ManagerPtr& manager, Work&& work) {
  if (manager == nullptr) return NoManagerError();
  return std::forward<Work>(work)(*manager);
}

}  // namespace thraxel::apis::v1
