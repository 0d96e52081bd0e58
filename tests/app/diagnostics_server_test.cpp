/*
 * Tests the diagnostics HTTP endpoint from the outside. Each test starts a server on port 0, reads
 * the bound port back with Port(), and talks to it through the raw-socket helpers in http_get.h.
 * The checks cover the plain-text status body with its thread count and held locks, the status
 * codes for other paths, methods and malformed requests, a HEAD request without a body, and an
 * idle client that must not block the others. They also cover a taken port, reported through both
 * Start and StartDiagnostics, and reading the port from the environment.
 */
#include "app/diagnostics_server.h"

#include <gtest/gtest.h>

#include <regex>

#include "http_get.h"
#include "resources/monitored_mutex.h"
#include "support/log_capture.h"

namespace thraxel::app {
namespace {

using testing::HttpExchange;
using testing::HttpGet;

TEST(DiagnosticsServerTest, ServesThreadCountAndHeldLocks) {
  // Port 0 lets the kernel choose any free port, so Port() must report the port actually bound;
  // the non-zero check below confirms this.
  auto server = DiagnosticsServer::Start(0);
  ASSERT_TRUE(server.ok()) << server.Message();
  const uint16_t port = (*server)->Port();
  ASSERT_NE(port, 0);

  MonitoredMutex mutex;
  {
    // The lock is held while the request is served, so the body must list it: this file's name, a
    // line number and a held time ending in "s".
    MonitoredLock guard(mutex);
    std::string response = HttpGet(port, "/");
    EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << response;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(response, m, std::regex(R"(\r\n\r\nthreads: (\d+)\nlocks held: (\d+)\n)")))
        << response;
    EXPECT_GE(std::stoi(m[1]), 2);  // this one and the endpoint's
    EXPECT_GE(std::stoi(m[2]), 1);
    EXPECT_TRUE(std::regex_search(response, std::regex(R"(diagnostics_server_test\.cpp line \d+ for \S+s\n)")))
        << response;
  }
  // The guard's scope has ended, so the lock is released and the listing no longer names this
  // file; another path with a query string still gets 200.
  std::string response = HttpGet(port, "/debug/status?x=1");
  EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << response;
  EXPECT_EQ(response.find("diagnostics_server_test.cpp"), std::string::npos) << response;
}

TEST(DiagnosticsServerTest, OtherRequests) {
  auto server = DiagnosticsServer::Start(0);
  ASSERT_TRUE(server.ok()) << server.Message();
  const uint16_t port = (*server)->Port();
  EXPECT_EQ(HttpGet(port, "/nothing").rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
  EXPECT_EQ(HttpExchange(port, "POST / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 405 Method Not Allowed\r\n", 0), 0u);
  // A request with an empty request line is answered 400.
  EXPECT_EQ(HttpExchange(port, "\r\n\r\n").rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u);
  std::string head = HttpExchange(port, "HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(head.find("threads:"), std::string::npos);
  // A client that connects and says nothing does not stop the others for long.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(HttpGet(port, "/").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  ::close(idle);
}

TEST(DiagnosticsServerTest, PortTakenIsReportedAndTheCoreGoesOn) {
  auto first = DiagnosticsServer::Start(0);
  ASSERT_TRUE(first.ok()) << first.Message();
  const uint16_t port = (*first)->Port();
  auto second = DiagnosticsServer::Start(port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.Message(), "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");

  ::setenv("THRAXEL_DIAGNOSTICS_PORT", std::to_string(port).c_str(), 1);
  testing::LogCapture log;
  EXPECT_EQ(StartDiagnostics(), nullptr);
  EXPECT_TRUE(log.Contains("Diagnostics endpoint not started: cannot listen on 127.0.0.1:" + std::to_string(port) +
                           ": Address already in use"));
  ::unsetenv("THRAXEL_DIAGNOSTICS_PORT");
}

TEST(DiagnosticsServerTest, PortFromEnvironment) {
  // An unset variable gives the default port and "0" is accepted; values outside 0..65535, or ones
  // that are not numbers, give nullopt.
  EXPECT_EQ(DiagnosticsPortFromEnvironment(nullptr), kDiagnosticsPort);
  EXPECT_EQ(DiagnosticsPortFromEnvironment("0"), 0);
  EXPECT_EQ(DiagnosticsPortFromEnvironment("16060"), 16060);
  EXPECT_EQ(DiagnosticsPortFromEnvironment("65536"), std::nullopt);
  EXPECT_EQ(DiagnosticsPortFromEnvironment("-1"), std::nullopt);
  EXPECT_EQ(DiagnosticsPortFromEnvironment("port"), std::nullopt);
  EXPECT_GE(ThreadCount().value_or(0), 1);
}

}  // namespace
}  // namespace thraxel::app
