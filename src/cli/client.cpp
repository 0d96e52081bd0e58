/*
 * Connects to the Core over an insecure gRPC channel, turns failed calls into one-line errors, and
 * runs a background heartbeat. StartHeartbeat schedules SendHeartbeat every 500 ms on the shared
 * scheduler. Each tick starts at most one asynchronous GetServerStatus call, and the call's
 * completion callback clears the in-flight flag and wakes StopHeartbeat. OutputGuard keeps a
 * locked set of activated output names and empties it before sending the deactivation calls.
 */
#include "cli/client.h"

#include <iostream>

namespace thraxel::cli {

// The members are initialised in declaration order, so channel_ exists before the stub is made
// from it.
Client::Client(const std::string& address)
    : address_(address),
      channel_(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
      stub_(pb::Thraxel::NewStub(channel_)) {}

// Stopping here means no heartbeat callback that captured `this` is still pending once the client
// is gone.
Client::~Client() { StopHeartbeat(); }

Error Client::DescribeFailure(const grpc::Status& status) const {
  // These are the same two codes that Call treats as the call never reaching the Core, so only
  // those messages name the address.
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return Error(fmt::format("cannot reach the Core at {}: {}", address_, status.error_message()));
    default:
      return Error(status.error_message());
  }
}

void Client::StartHeartbeat() {
  std::lock_guard lock(mu_);
  // A second start is a no-op, so there is never more than one timer.
  if (beating_) return;
  beating_ = true;
  heartbeat_ = Scheduler::Shared().Every(std::chrono::milliseconds(500), [this] { SendHeartbeat(); });
}

void Client::SendHeartbeat() {
  struct Call {
    grpc::ClientContext context;
    pb::GetServerStatusRequest request;
    pb::ServerStatus response;
  };
  {
    std::lock_guard lock(mu_);
    // A tick is skipped while the previous call is still open, and also once StopHeartbeat has
    // cleared beating_.
    if (!beating_ || callInFlight_) return;
    callInFlight_ = true;
  }
  // The shared_ptr captured by the callback keeps the context, request and response alive until
  // gRPC finishes the call, which is after this function has returned.
  auto call = std::make_shared<Call>();
  // The one-second deadline bounds how long StopHeartbeat can wait for an open call.
  call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  // The status is ignored because only the call's completion matters here.
  stub_->async()->GetServerStatus(&call->context, &call->request, &call->response, [this, call](grpc::Status) {
    std::lock_guard lock(mu_);
    callInFlight_ = false;
    idle_.notify_all();
  });
}

void Client::StopHeartbeat() {
  heartbeat_.Cancel();
  std::unique_lock lock(mu_);
  beating_ = false;
  // A call still under way refers to this client; it ends within its deadline.
  idle_.wait(lock, [this] { return !callInFlight_; });
}

Status DeactivateOutput(Client& client, const std::string& outputName) {
  pb::UpdateOutputRequest request;
  request.mutable_output()->set_name(outputName);
  request.mutable_output()->mutable_output_target()->set_active(false);
  request.mutable_mask()->add_paths("output_target");
  auto response = client.Call(&pb::Thraxel::Stub::UpdateOutput, request);
  if (!response) return response.error();
  return OkStatus();
}

void OutputGuard::Activated(const std::string& outputName) {
  std::lock_guard lock(mu_);
  active_.insert(outputName);
}

void OutputGuard::Forget(const std::string& outputName) {
  std::lock_guard lock(mu_);
  active_.erase(outputName);
}

bool OutputGuard::ReleaseAll() {
  std::set<std::string> outputs;
  {
    std::lock_guard lock(mu_);
    // The swap empties active_ under the lock, and the calls then run without it. A later
    // ReleaseAll, such as the one in the destructor, finds nothing left to do.
    outputs.swap(active_);
  }
  bool ok = true;
  for (const auto& name : outputs) {
    // One failure does not stop the remaining outputs from being tried.
    if (Status st = DeactivateOutput(client_, name); !st) {
      std::cerr << "thraxel: could not make " << name << " inactive: " << st.Message() << "\n";
      ok = false;
    }
  }
  return ok;
}

}  // namespace thraxel::cli
