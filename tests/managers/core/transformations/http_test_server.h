#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace thraxel::testing {

// A minimal HTTP/1.1 server on 127.0.0.1 (a port the system picks), answering
// each GET from a fixed table of paths; unknown paths get 404. An answer may
// be held back for a while; the server's end releases held answers at once.
class HttpTestServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  explicit HttpTestServer(std::map<std::string, Answer> answers);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // "http://127.0.0.1:<port>/"
  std::string BaseAddress() const;
  // Paths requested so far, in arrival order.
  std::vector<std::string> Requests() const;
  // Paths answered so far (the answer written), in order.
  std::vector<std::string> Answered() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::map<std::string, Answer> answers_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::vector<std::string> answered_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace thraxel::testing
