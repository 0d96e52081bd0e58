/*
 * Gathers the server options from the startup and the environment and starts the API server. Any
 * failure ends the process through log::Fatal.
 */
#include "app/api_server.h"

#include <utility>

#include "resources/log.h"

namespace thraxel::app {

std::unique_ptr<apis::v1::Server> StartApiServer(const Startup& startup, apis::v1::ClientsListener& clients,
                                                 core::ManagerPtr manager) {
  auto port = apis::v1::ApiPortFromEnvironment();
  // A bad port setting is fatal before any server is built.
  if (!port.ok()) log::Fatal(port.Message());
  apis::v1::ServerOptions options;
  options.headless = startup.EffectiveHeadless();
  options.remote = startup.flags.remote;
  options.port = *port;
  options.manager = std::move(manager);
  auto server = apis::v1::Server::Start(options, clients);
  if (!server.ok()) log::Fatal(server.Message());
  // Ownership of the running server passes to the caller, which must stop it.
  return std::move(*server);
}

}  // namespace thraxel::app
