#pragma once

#include <memory>
#include <utility>

#include "apis/v1/server/clients.h"
#include "apis/v1/server/server.h"
#include "app/entry.h"
#include "managers/core/manager/manager.h"

namespace thraxel::app {

// Tells the core manager once a second whether the client is present; it cuts
// the outputs off when the client goes away.
class ManagerPresence final : public apis::v1::ClientsListener {
 public:
  explicit ManagerPresence(core::ManagerPtr manager) : manager_(std::move(manager)) {}
  void Clients(bool present) override { manager_->Clients(present); }

 private:
  core::ManagerPtr manager_;
};

// Starts the API server with the effective headless mode, the remote flag and
// the port of THRAXEL_API_PORT (50051 by default). A server that cannot listen
// ends the process with status 1 ("failed to listen: ...").
std::unique_ptr<apis::v1::Server> StartApiServer(const Startup& startup, apis::v1::ClientsListener& clients,
                                                 core::ManagerPtr manager);

}  // namespace thraxel::app
