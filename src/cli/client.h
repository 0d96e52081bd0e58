#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "resources/error.h"
#include "resources/scheduler.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::cli {

namespace pb = ::zelkorrobotics::thraxel::v1;

inline constexpr const char* kDefaultAddress = "127.0.0.1:50051";
inline constexpr std::chrono::seconds kCallTimeout{10};

// A connection to the Core's API. While the heartbeat runs the Core counts
// this program as a connected client (it cuts every output off when the last
// client goes away).
class Client {
 public:
  explicit Client(const std::string& address);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  pb::Thraxel::Stub& Stub() { return *stub_; }

  // One unary call; a failure becomes the Core's message (or gRPC's, when the
  // Core cannot be reached).
  template <typename Request, typename Response>
  Result<Response> Call(grpc::Status (pb::Thraxel::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                        const Request& request, std::chrono::seconds timeout = kCallTimeout) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout);
    Response response;
    grpc::Status status = ((*stub_).*method)(&context, request, &response);
    lastCallReachedCore_ = status.ok() || (status.error_code() != grpc::StatusCode::UNAVAILABLE &&
                                           status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED);
    if (!status.ok()) return DescribeFailure(status);
    return response;
  }

  // The Core answered the last call (with a result or its own error), as
  // opposed to the call being lost on the way.
  bool LastCallReachedCore() const { return lastCallReachedCore_; }

  // Sends GetServerStatus every 500 ms until StopHeartbeat or destruction: a
  // scheduler job starts each call without waiting for it (at most one at a
  // time), gRPC finishes it on its own threads.
  void StartHeartbeat();
  void StopHeartbeat();

 private:
  Error DescribeFailure(const grpc::Status& status) const;

  std::string address_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Thraxel::Stub> stub_;
  std::atomic<bool> lastCallReachedCore_{false};
  void SendHeartbeat();

  std::mutex mu_;
  std::condition_variable idle_;
  bool beating_ = false;
  bool callInFlight_ = false;
  Timer heartbeat_;
};

// Remembers every output this program activated and makes them inactive
// again: on ReleaseAll and, whatever happened, on destruction.
class OutputGuard {
 public:
  explicit OutputGuard(Client& client) : client_(client) {}
  ~OutputGuard() { ReleaseAll(); }
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;

  void Activated(const std::string& outputName);
  // The Core refused to activate it: nothing to undo.
  void Forget(const std::string& outputName);
  // Sends an inactive target to each remembered output; failures are written
  // to standard error. False when one failed.
  bool ReleaseAll();

 private:
  Client& client_;
  std::mutex mu_;
  std::set<std::string> active_;
};

// Makes one output inactive.
Status DeactivateOutput(Client& client, const std::string& outputName);

}  // namespace thraxel::cli
