#pragma once

// The whole Core in this process: the services and the core manager as the
// program creates them, on a temporary user folder, behind the API server on a
// free local port, and a client stub talking to it over TCP. Only simulated
// and external boards: the machine's serial ports are left alone.

#include <google/protobuf/field_mask.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apis/v1/server/server.h"
#include "app/api_server.h"
#include "app/services.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::apis::v1::testing {

namespace pb = ::zelkorrobotics::thraxel::v1;

// Nanoseconds since the epoch of an API timestamp.
inline int64_t Nanos(const google::protobuf::Timestamp& t) { return t.seconds() * 1'000'000'000 + t.nanos(); }
using Stub = pb::Thraxel::Stub;
using thraxel::testing::Eventually;
using thraxel::testing::kHangLimit;

// Collects what a server stream delivers, on a thread of its own, until it is
// destroyed (which cancels the call).
template <typename Message>
class StreamCollector {
 public:
  using Reader = grpc::ClientReader<Message>;
  // `open` starts the call with the context given.
  explicit StreamCollector(const std::function<std::unique_ptr<Reader>(grpc::ClientContext*)>& open) {
    context_.set_deadline(std::chrono::system_clock::now() + 4 * kHangLimit);
    reader_ = open(&context_);
    thread_ = std::thread([this] {
      Message message;
      while (reader_->Read(&message)) {
        std::lock_guard lock(mutex_);
        seen_.push_back(message);
      }
    });
  }
  ~StreamCollector() {
    context_.TryCancel();
    thread_.join();
    (void)reader_->Finish();
  }
  StreamCollector(const StreamCollector&) = delete;
  StreamCollector& operator=(const StreamCollector&) = delete;

  std::vector<Message> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<Reader> reader_;
  std::mutex mutex_;
  std::vector<Message> seen_;
  std::thread thread_;
};

// One running Core. Stops the server, then the services, when destroyed.
class Stack {
 public:
  explicit Stack(const std::filesystem::path& userPath);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  Stub& Api() { return *stub_; }
  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }

 private:
  app::Services services_;
  std::unique_ptr<app::ManagerPresence> presence_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
};

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new Core on the same user folder, as after a restart of the program.
  void Restart();

  Stub& Api() { return stack_->Api(); }

  // A context whose deadline is the hang limit.
  static std::unique_ptr<grpc::ClientContext> Context();

  // Calls a unary method: Call(&Stub::GetCore, request, &response).
  template <typename Method, typename Request, typename Response>
  grpc::Status Call(Method method, const Request& request, Response* response) {
    auto context = Context();
    return (Api().*method)(context.get(), request, response);
  }

  // Creates a simulated board through the API and waits until it is ready and
  // its eleven inputs and four outputs have each been announced on the watch
  // streams: by then the test recorder's system snapshot holds them all, so a
  // test started afterwards is not saved away as a configuration change. Its
  // path.
  std::string AddSimulatedBoard();

  // Switches developer mode on (with the configured password) or off.
  void SetDeveloper(bool on);

  pb::Core GetCore();
  pb::Input GetInput(const std::string& name);
  // The output of that name from ListOutputs (there is no GetOutput call).
  pb::Output FindOutput(const std::string& name);

  thraxel::testing::LogCapture log_;
  thraxel::testing::TempFolder userPath_{"thraxel-api-stack-"};
  std::unique_ptr<Stack> stack_;
};

// A field mask with the given paths, in order.
google::protobuf::FieldMask Mask(std::initializer_list<const char*> paths);

// "OK" for a successful call, the message of a failure that arrived as UNKNOWN
// (as every failure of a handler must), or the code and message of any other.
std::string Outcome(const grpc::Status& status);

std::string InputName(const std::string& board, int number);
std::string OutputName(const std::string& board, int number);

}  // namespace thraxel::apis::v1::testing
