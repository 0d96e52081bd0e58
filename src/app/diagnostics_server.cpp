/*
 * Serves a small plain-text HTTP report on loopback: the thread count and the monitored locks
 * currently held. Start opens the socket and a wake pipe, and the private constructor starts a
 * thread running Serve. Serve polls both descriptors and answers one connection at a time through
 * Answer. The destructor writes to the pipe to end Serve, joins the thread, then closes the
 * descriptors. StartDiagnostics picks the port from the environment and logs instead of failing.
 */
#include "app/diagnostics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "resources/duration_format.h"
#include "resources/log.h"
#include "resources/monitored_mutex.h"
#include "resources/parse_int.h"

namespace thraxel::app {
namespace {

// Reading stops at this many bytes even if the headers have not ended, and the request line is
// parsed from what arrived.
constexpr std::size_t kMaxRequest = 8192;
constexpr int kIoTimeoutSeconds = 1;

// Content-Length counts body bytes. "Connection: close" matches closing the socket after each
// answer.
std::string Response(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.0 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

// Loops over partial sends. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. On an error or
// a zero-byte send, the rest is dropped silently.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// No variable gives 6060. For example, "8080" gives 8080 and "0" gives 0, meaning any free port,
// while "70000" or "abc" give nullopt.
std::optional<uint16_t> DiagnosticsPortFromEnvironment(const char* value) {
  if (value == nullptr) return kDiagnosticsPort;
  auto port = ParseInt(value);
  if (!port.ok() || *port < 0 || *port > 65535) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

std::optional<int64_t> ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Only the line that begins with "Threads:" is used. The 8 characters removed below are that
    // label.
    if (line.rfind("Threads:", 0) != 0) continue;
    std::string_view value(line);
    value.remove_prefix(8);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    auto n = ParseInt(value);
    if (n.ok()) return *n;
  }
  return std::nullopt;
}

std::string DiagnosticsReport() {
  std::string out;
  auto threads = ThreadCount();
  out += fmt::format("threads: {}\n", threads ? std::to_string(*threads) : std::string("unavailable"));
  // A snapshot taken now, so locks may be released before the report is sent.
  auto held = MonitoredMutex::Held();
  out += fmt::format("locks held: {}\n", held.size());
  for (const auto& lock : held) out += fmt::format("  {} for {}\n", lock.location, FormatDuration(lock.heldFor));
  return out;
}

Result<std::unique_ptr<DiagnosticsServer>> DiagnosticsServer::Start(uint16_t port) {
  auto failure = [port](int error) {
    return Error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(error)));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    int error = errno;
    ::close(fd);
    return failure(error);
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The wake pipe exists only so the destructor can interrupt Serve's unbounded poll.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(fd);
    return failure(error);
  }
  return std::unique_ptr<DiagnosticsServer>(new DiagnosticsServer(fd, ntohs(address.sin_port), wake[0], wake[1]));
}

DiagnosticsServer::DiagnosticsServer(int listenFd, uint16_t port, int wakeRead, int wakeWrite)
    : listenFd_(listenFd), port_(port), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {
  // Serve starts as soon as the object exists, and the listening socket is already open.
  thread_ = std::thread([this] { Serve(); });
}

DiagnosticsServer::~DiagnosticsServer() {
  char byte = 0;
  // Retries on EINTR so that the wake byte is really written before join, which would otherwise
  // wait forever.
  while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
  // The descriptors are closed only after the thread has returned, so Serve never polls a closed
  // one.
  thread_.join();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void DiagnosticsServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LOG("Diagnostics endpoint stopped: {}", std::strerror(errno));
      return;
    }
    // Any event on the wake pipe ends the loop, even with a connection pending.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop polls again.
    if (connection < 0) continue;
    // Connections are handled serially on this thread. The socket timeouts bound how long one
    // client can hold the endpoint.
    Answer(connection);
    ::close(connection);
  }
}

void DiagnosticsServer::Answer(int connection) {
  // A slow or silent client must not hold the endpoint for long.
  timeval timeout{kIoTimeoutSeconds, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  std::string request;
  char buffer[1024];
  // Reads until a blank line ends the headers, until the size cap, or until the peer closes or the
  // timeout expires.
  while (request.find("\r\n\r\n") == std::string::npos && request.find("\n\n") == std::string::npos &&
         request.size() < kMaxRequest) {
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }

  // Request line: METHOD SP PATH SP VERSION
  std::string_view line(request);
  line = line.substr(0, line.find_first_of("\r\n"));
  auto firstSpace = line.find(' ');
  std::string_view method = line.substr(0, firstSpace);
  std::string_view path;
  if (firstSpace != std::string_view::npos) {
    path = line.substr(firstSpace + 1);
    path = path.substr(0, path.find(' '));
  }
  // For example, "GET /debug/status?x=1 HTTP/1.0" gives method "GET" and path "/debug/status".
  path = path.substr(0, path.find('?'));

  if (method != "GET" && method != "HEAD") {
    // An empty or unreadable request line gets 400, and any other method gets 405.
    SendAll(connection, Response(method.empty() ? "400 Bad Request" : "405 Method Not Allowed", "bad request\n"));
    return;
  }
  std::string response;
  if (path == "/" || path == "/debug/status") {
    response = Response("200 OK", DiagnosticsReport());
  } else {
    response = Response("404 Not Found", "not found\n");
  }
  // HEAD keeps only the headers, and their Content-Length still gives the body's size.
  if (method == "HEAD") response.resize(response.find("\r\n\r\n") + 4);
  SendAll(connection, response);
}

std::unique_ptr<DiagnosticsServer> StartDiagnostics() {
  const char* configured = std::getenv("THRAXEL_DIAGNOSTICS_PORT");
  auto port = DiagnosticsPortFromEnvironment(configured);
  // An unusable value is logged and the default port used instead.
  if (!port) {
    LOG("Ignoring THRAXEL_DIAGNOSTICS_PORT={}: not a port number", configured);
    port = kDiagnosticsPort;
  }
  auto server = DiagnosticsServer::Start(*port);
  if (!server.ok()) {
    LOG("Diagnostics endpoint not started: {}", server.Message());
    // Failing to listen is not fatal: the caller simply keeps no endpoint.
    return nullptr;
  }
  LOG("Diagnostics endpoint listening on http://127.0.0.1:{}/", (*server)->Port());
  return std::move(*server);
}

}  // namespace thraxel::app
