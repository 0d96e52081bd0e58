#pragma once

#include <memory>

#include "apis/v1/server/clients.h"
#include "apis/v1/server/server.h"
#include "app/entry.h"

namespace thraxel::app {

// Stands in for the core manager until it exists: nobody acts on the client's
// presence yet (nothing can drive an output through the API either).
class PresenceUnused final : public apis::v1::ClientsListener {
 public:
  void Clients(bool /*present*/) override {}
};

// Starts the API server with the effective headless mode, the remote flag and
// the port of THRAXEL_API_PORT (50051 by default). A server that cannot listen
// ends the process with status 1 ("failed to listen: ...").
std::unique_ptr<apis::v1::Server> StartApiServer(const Startup& startup, apis::v1::ClientsListener& clients);

}  // namespace thraxel::app
