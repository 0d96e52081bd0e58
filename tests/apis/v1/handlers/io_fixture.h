#pragma once

// An in-process server with the real ThraxelService over a FakeManager, a
// hand-driven sample ticker and a client stub.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "apis/v1/server/presence.h"
#include "apis/v1/server/sample_ticker.h"
#include "apis/v1/server/thraxel_service.h"
#include "apis/v1/server/unimplemented.h"
#include "fake_core.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::apis::v1::testing {

namespace pb = ::zelkorrobotics::thraxel::v1;
using namespace std::chrono_literals;

// Only for a hang: no test waits this long when it passes.
inline constexpr auto kHangLimit = std::chrono::seconds(30);

// Ticks when the test says so. Each run is one WatchSamples stream.
class ManualTicker final : public SampleTicker {
 public:
  std::unique_ptr<TickerRun> Every(std::chrono::nanoseconds period,
                                   std::function<void(resources::TimePoint)> tick) override;

  // Runs every live job once with `time` (on the calling thread).
  void Tick(resources::TimePoint time);
  // Waits until `count` runs were started / are stopped.
  bool WaitForStarted(std::size_t count);
  bool WaitForStopped(std::size_t count);
  std::size_t Running();
  std::chrono::nanoseconds Period();

 private:
  struct Job {
    std::function<void(resources::TimePoint)> tick;
    bool stopped = false;
  };
  class Run;

  void Stop(const std::shared_ptr<Job>& job);

  std::mutex mutex_;  // held while a job runs, so Stop waits for it
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Job>> jobs_;
  std::chrono::nanoseconds period_{0};
};

class IoCallsTest : public ::testing::Test {
 protected:
  IoCallsTest();
  ~IoCallsTest() override;

  // A context with the hang limit as deadline.
  static std::unique_ptr<grpc::ClientContext> Context();

  class NoClients final : public ClientsListener {
   public:
    void Clients(bool) override {}
  };

  std::shared_ptr<fakes::FakeManager> manager_ = std::make_shared<fakes::FakeManager>();
  std::shared_ptr<ManualTicker> ticker_ = std::make_shared<ManualTicker>();
  NoClients clients_;
  ClientPresence presence_{clients_, /*headless=*/true};
  ThraxelService service_{presence_, manager_};
  UnimplementedCalls unimplemented_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pb::Thraxel::Stub> stub_;
};

// A field mask with the given paths.
google::protobuf::FieldMask Mask(std::initializer_list<const char*> paths);

// The message of a failed call, for EXPECT_EQ against the core's text; "OK"
// when it succeeded. Failures always arrive as UNKNOWN.
std::string Outcome(const grpc::Status& status);

}  // namespace thraxel::apis::v1::testing
