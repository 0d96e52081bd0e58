/*
 * Starts and stops the API's gRPC server. Start first probes the address on a socket of its own,
 * so that a failure carries the system's reason. It then builds the server with health checking,
 * reflection, the Thraxel service and a generic fallback service, marks it serving and starts the
 * presence rules. Stop undoes these steps in reverse order.
 */
#include "apis/v1/server/server.h"

#include <arpa/inet.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "resources/log.h"
#include "resources/parse_int.h"

namespace thraxel::apis::v1 {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(1);

// Whether `host`:`port` can be bound, with the system's reason when it cannot.
// gRPC only says that it could not bind, so the address is tried first on a
// socket of our own.
std::optional<std::string> BindProblem(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as gRPC does
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  std::optional<std::string> problem;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::string reason = std::strerror(errno);
    // The first letter of the strerror text is lowered so that it reads naturally after the "bind:
    // " prefix.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    problem = "bind: " + reason;
  }
  ::close(fd);
  return problem;
}

}  // namespace

Result<uint16_t> ApiPortFromEnvironment() {
  const char* text = std::getenv("THRAXEL_API_PORT");
  // An unset or empty variable gives 50051, and "0" passes so that the system chooses a port.
  // "65536" or "-1" fail the range check before the cast, and text that is not a number fails
  // ParseInt.
  if (text == nullptr || *text == '\0') return kDefaultApiPort;
  auto port = ParseInt(text);
  if (!port.ok() || *port < 0 || *port > 65535) {
    return Error("THRAXEL_API_PORT must be a TCP port number, not " + QuoteText(text));
  }
  return static_cast<uint16_t>(*port);
}

// presence_ is declared before service_, so it is constructed first and is complete when it is
// handed to the service.
Server::Server(const ServerOptions& options, ClientsListener& clients)
    : presence_(clients, options.headless, options.presenceHooks), service_(presence_, options.manager) {}

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options, ClientsListener& clients) {
  LOG("Initializing grpc v1 server");
  std::string host = "127.0.0.1";
  if (options.remote) {
    LOG("REMOTE CONNECTIONS ENABLED");
    host = "0.0.0.0";
  }
  if (options.headless) LOG("HEADLESS MODE ENABLED");
  const std::string address = host + ":" + std::to_string(options.port);

  if (auto problem = BindProblem(host, options.port)) {
    return Error("failed to listen: listen tcp " + address + ": " + *problem);
  }

  std::unique_ptr<Server> server(new Server(options, clients));
  // Both global switches are set before the builder builds the server, which gRPC needs for them
  // to take effect.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  // Without this a second server on the same port would share it silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  // After BuildAndStart, gRPC has stored the bound port in `port`; 0 means the address could not
  // be bound. When port 0 was requested, it holds the port the system chose.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&server->service_);
  // The generic service receives any call that the Thraxel service does not handle.
  builder.RegisterCallbackGenericService(&server->unimplemented_);
  server->server_ = builder.BuildAndStart();
  if (!server->server_ || port == 0) {
    server->server_.reset();  // never served: nothing to stop
    return Error("failed to listen: listen tcp " + address + ": the server could not be started on this address");
  }
  server->port_ = static_cast<uint16_t>(port);
  // Health: the server as a whole ("") and the Thraxel service by name.
  server->server_->GetHealthCheckService()->SetServingStatus(pb::Thraxel::service_full_name(), true);
  server->server_->GetHealthCheckService()->SetServingStatus(true);
  LOG("API listening on {}:{}", host, server->port_);
  // The presence rules start only once the server listens, so the 25 s first-client window counts
  // from serving.
  server->presence_.Start(Scheduler::Shared());
  return server;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // Returns at once after a completed stop, or when Start never produced a serving server.
  if (closed_.IsSet() || !server_) return;
  // Presence stops first, so no exit hook fires while the server shuts down.
  presence_.Stop();
  server_->GetHealthCheckService()->SetServingStatus(false);
  // Calls still open one second after Shutdown are cancelled; Wait then blocks until all of them
  // have finished.
  server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server_->Wait();
  LOG("Server stopped");
  closed_.Set();
}

}  // namespace thraxel::apis::v1
