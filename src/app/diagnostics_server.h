#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "resources/error.h"

namespace thraxel::app {

// Port of the development builds' diagnostics endpoint, unless the environment
// variable THRAXEL_DIAGNOSTICS_PORT names another one (0: any free port).
inline constexpr uint16_t kDiagnosticsPort = 6060;
std::optional<uint16_t> DiagnosticsPortFromEnvironment(const char* value);

// The process's thread count, from /proc/self/status.
std::optional<int64_t> ThreadCount();

// The text the endpoint serves: the thread count and every monitored lock held
// at this moment with its location and for how long it has been held.
std::string DiagnosticsReport();

// A tiny HTTP/1.0 server on 127.0.0.1 with a thread of its own. GET "/" (or
// "/debug/status") answers DiagnosticsReport(); other paths answer 404.
class DiagnosticsServer {
 public:
  // Listens on 127.0.0.1:port; port 0 picks any free port.
  static Result<std::unique_ptr<DiagnosticsServer>> Start(uint16_t port);

  ~DiagnosticsServer();
  DiagnosticsServer(const DiagnosticsServer&) = delete;
  DiagnosticsServer& operator=(const DiagnosticsServer&) = delete;

  uint16_t Port() const { return port_; }

 private:
  DiagnosticsServer(int listenFd, uint16_t port, int wakeRead, int wakeWrite);
  void Serve();
  void Answer(int connection);

  int listenFd_;
  uint16_t port_;
  int wakeRead_;
  int wakeWrite_;
  std::thread thread_;
};

// Starts the endpoint of a development build on kDiagnosticsPort (or the port of
// THRAXEL_DIAGNOSTICS_PORT) and logs where it listens. A port that cannot be
// used is logged and nullptr returned: the Core goes on without the endpoint.
std::unique_ptr<DiagnosticsServer> StartDiagnostics();

}  // namespace thraxel::app
