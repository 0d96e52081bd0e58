#pragma once

// The API server on a free local port, serving a FakeManager, and a client
// stub talking to it.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "apis/v1/server/server.h"
#include "recording_fake_manager.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::apis::v1::testing {

namespace pb = ::zelkorrobotics::thraxel::v1;
using namespace std::chrono_literals;

constexpr auto kCallTimeout = 20s;  // a hang only: sanitizer builds on a busy machine

inline resources::TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Waits until `done` holds, checking every few milliseconds; false after
// `timeout` (a hang).
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class NoClients final : public ClientsListener {
 public:
  void Clients(bool) override {}
};

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_shared<FakeManager>(dir_.Path().string());
    ASSERT_TRUE(manager_->StartError().ok()) << manager_->StartError().Message();
    ServerOptions options;
    options.headless = true;
    options.port = 0;
    options.manager = manager_;
    auto started = Server::Start(options, clients_);
    ASSERT_TRUE(started.ok()) << started.Message();
    server_ = std::move(*started);
    stub_ = pb::Thraxel::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    if (server_) server_->Stop();
  }

  static void SetDeadline(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  }

  // Calls a unary method: Call(&Stub::GetTest, request, &response).
  template <typename Method, typename Request, typename Response>
  grpc::Status Call(Method method, const Request& request, Response* response) {
    grpc::ClientContext context;
    SetDeadline(context);
    return ((*stub_).*method)(&context, request, response);
  }

  // The recorder is fed one batch holding signals 1 and 2 at `value`; with
  // `take`, one manual sample of them is taken.
  void Feed(float value) {
    const auto now = Now();
    ASSERT_TRUE(manager_->Tests()
                    .WriteSamples({resources::FilteredSample(resources::Sample(1, now, true, value), value),
                                   resources::FilteredSample(resources::Sample(2, now, true, value * 10), value * 10)})
                    .ok());
  }
  void TakeOneSample(float value) {
    Feed(value);
    ASSERT_TRUE(manager_->Tests().Recorder()->TakeSamplesSequence({Now() - 1ms}).ok());
    ASSERT_TRUE(manager_->Tests().WriteSamples({}).ok());
  }

  // Saves the working test through the API and returns its name.
  std::string SaveAs(const std::string& title) {
    pb::UpdateTestRecorderRequest update;
    update.mutable_test_recorder()->set_title(title);
    update.mutable_mask()->add_paths("title");
    pb::TestRecorder recorder;
    EXPECT_TRUE(Call(&pb::Thraxel::Stub::UpdateTestRecorder, update, &recorder).ok());
    pb::SaveTestRecorderResponse saved;
    const grpc::Status status = Call(&pb::Thraxel::Stub::SaveTestRecorder, pb::SaveTestRecorderRequest(), &saved);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return saved.test_name();
  }

  thraxel::testing::LogCapture log_;
  thraxel::testing::TempFolder dir_{"thraxel-api-tests-"};
  NoClients clients_;
  std::shared_ptr<FakeManager> manager_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<pb::Thraxel::Stub> stub_;
};

// The status a failed call must carry: UNKNOWN with the error's text.
#define EXPECT_FAILS_WITH(status, text)                                   \
  do {                                                                    \
    const grpc::Status failed_ = (status);                                \
    EXPECT_EQ(failed_.error_code(), grpc::StatusCode::UNKNOWN) << (text); \
    EXPECT_EQ(failed_.error_message(), (text));                           \
  } while (false)

}  // namespace thraxel::apis::v1::testing
