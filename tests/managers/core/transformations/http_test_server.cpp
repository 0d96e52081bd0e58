/*
 * Runs the test HTTP server. The constructor binds a loopback socket on a port the system picks
 * and starts an accept thread. That thread starts one thread per connection, which reads a
 * request, looks up its path, waits if the answer has a delay, replies and closes. The destructor
 * sets stopping_, wakes any delayed answers, shuts down the listening socket to end accept, and
 * then joins every thread.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace thraxel::testing {

HttpTestServer::HttpTestServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    // Without a listening socket there is nothing to test against, so setup failure ends the
    // process.
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes delayed answers at once instead of letting them sleep out their delay.
  stopCv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);  // ends the blocked accept
  acceptor_.join();
  // Joined only after the acceptor has finished, so connections_ no longer grows while it is being
  // walked.
  for (auto& t : connections_) t.join();
  ::close(listenFd_);
}

std::string HttpTestServer::BaseAddress() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> HttpTestServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> HttpTestServer::Answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

void HttpTestServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The lock covers both the stopping_ check and the append, so no thread is added after the
    // destructor has begun stopping.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpTestServer::Serve(int fd) {
  std::string request;
  char buffer[1024];
  // Reads until the blank line that ends the headers. A body is ignored, and a closed or failed
  // connection stops the loop.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // "GET /path HTTP/1.1"
  const auto first = request.find(' ');
  // The path lies between the first two spaces. A malformed request leaves it empty and falls
  // through to the 404.
  const auto second = request.find(' ', first + 1);
  const std::string path =
      (first == std::string::npos || second == std::string::npos) ? "" : request.substr(first + 1, second - first - 1);
  Answer answer{404, "not found", {}};
  if (const auto it = answers_.find(path); it != answers_.end()) answer = it->second;
  {
    std::unique_lock lock(mutex_);
    requests_.push_back(path);
    // The request is recorded before the wait, and wait_for releases the lock while waiting.
    // Requests() can therefore show a path whose answer has not been sent yet.
    if (answer.delay.count() > 0) stopCv_.wait_for(lock, answer.delay, [this] { return stopping_; });
  }
  const std::string reply =
      "HTTP/1.1 " + std::to_string(answer.status) +
      " Test\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.body.size()) +
      "\r\nConnection: close\r\n\r\n" + answer.body;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE in the test
    // process.
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded after the send loop even if the send failed partway.
    answered_.push_back(path);
  }
  ::close(fd);
}

}  // namespace thraxel::testing
