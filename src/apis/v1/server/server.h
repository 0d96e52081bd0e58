#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "apis/v1/server/clients.h"
#include "apis/v1/server/presence.h"
#include "apis/v1/server/thraxel_service.h"
#include "apis/v1/server/unimplemented.h"
#include "resources/error.h"
#include "resources/one_shot_event.h"

namespace thraxel::apis::v1 {

inline constexpr uint16_t kDefaultApiPort = 50051;

struct ServerOptions {
  bool headless = false;
  // Listen on every interface instead of the loopback interface only.
  bool remote = false;
  // 0 lets the system choose (tests); Port() tells which.
  uint16_t port = kDefaultApiPort;
  // Presence hooks (tests); the defaults use the real clock and end the process.
  ClientPresence::Hooks presenceHooks;
  // What the handlers call; null answers the heartbeat alone (tests of the
  // server itself).
  core::ManagerPtr manager;
};

// The port of the API: THRAXEL_API_PORT when it is set (tests choose a free
// port with it; 0 lets the system choose), else 50051. An unusable value is an
// error.
Result<uint16_t> ApiPortFromEnvironment();

// The gRPC server of the API, with server reflection and the standard health
// service, and the client presence rules.
class Server {
 public:
  // Logs the start-up lines, listens and starts serving. Fails with
  // "failed to listen: ..." when the address cannot be used (for example the
  // port is taken by another process).
  static Result<std::unique_ptr<Server>> Start(const ServerOptions& options, ClientsListener& clients);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }

  // Ends the presence rules, cancels open calls and stops serving, then logs
  // "Server stopped" and raises Closed(). Idempotent.
  void Stop();
  // Raised once the server has stopped serving.
  const OneShotEvent& Closed() const { return closed_; }

 private:
  Server(const ServerOptions& options, ClientsListener& clients);

  ClientPresence presence_;
  ThraxelService service_;
  UnimplementedCalls unimplemented_;
  std::unique_ptr<grpc::Server> server_;
  uint16_t port_ = 0;
  OneShotEvent closed_;
};

}  // namespace thraxel::apis::v1
