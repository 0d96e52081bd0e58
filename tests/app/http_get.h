/*
 * Test helpers that speak raw HTTP/1.0 to a server on the loopback address and collect the whole
 * reply. HttpGet builds a GET request with a Host header and sends it through HttpExchange.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace thraxel::testing {

// Sends `request` to 127.0.0.1:port and returns everything the server answers
// until it closes the connection ("" when the connection fails).
inline std::string HttpExchange(uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  // The 5-second receive timeout bounds a test against a server that never closes: recv then
  // fails, and the loop ends with whatever was read.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      response.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return response;
}

inline std::string HttpGet(uint16_t port, std::string_view path) {
  return HttpExchange(port, std::string("GET ") + std::string(path) + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
}

}  // namespace thraxel::testing
