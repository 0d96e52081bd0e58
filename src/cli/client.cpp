#include "cli/client.h"

#include <iostream>

namespace thraxel::cli {

Client::Client(const std::string& address)
    : address_(address),
      channel_(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
      stub_(pb::Thraxel::NewStub(channel_)) {}

Client::~Client() { StopHeartbeat(); }

Error Client::DescribeFailure(const grpc::Status& status) const {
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
  if (heartbeat_.joinable()) return;
  stopping_ = false;
  heartbeat_ = std::thread([this] {
    std::unique_lock held(mu_);
    while (!stopping_) {
      held.unlock();
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
      pb::GetServerStatusRequest request;
      pb::ServerStatus response;
      (void)stub_->GetServerStatus(&context, request, &response);
      held.lock();
      wake_.wait_for(held, std::chrono::milliseconds(500), [this] { return stopping_; });
    }
  });
}

void Client::StopHeartbeat() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    t = std::move(heartbeat_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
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
    outputs.swap(active_);
  }
  bool ok = true;
  for (const auto& name : outputs) {
    if (Status st = DeactivateOutput(client_, name); !st) {
      std::cerr << "thraxel: could not make " << name << " inactive: " << st.Message() << "\n";
      ok = false;
    }
  }
  return ok;
}

}  // namespace thraxel::cli
