// The built thraxel-core serves the API: the heartbeat, server reflection, the
// health service, UNIMPLEMENTED for calls without a handler; and it ends with
// status 1 when its port is taken. Talks to the process over TCP with the
// generated stubs.
#include <arpa/inet.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::app {
namespace {

namespace fs = std::filesystem;
namespace pb = ::zelkorrobotics::thraxel::v1;
namespace health = ::grpc::health::v1;
namespace reflection = ::grpc::reflection::v1alpha;
using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempFolder;

// The line the Core writes to standard error once start-up is complete; tests wait for it before
// talking to the process.
constexpr const char* kReady = "Start-up report done, waiting to be terminated";
constexpr auto kTimeout = testing::kHangLimit;

void SetDeadline(grpc::ClientContext& context) { context.set_deadline(std::chrono::system_clock::now() + kTimeout); }

class ApiProcessTest : public ::testing::Test {
 protected:
  // Runs the built executable in a temporary working folder with the given API port, writing its
  // output under output_. A failed start is recorded with EXPECT, so the later waits fail rather
  // than the helper returning early.
  std::unique_ptr<Subprocess> Launch(std::vector<std::string> args, const std::string& apiPort) {
    Subprocess::Options options;
    options.args = std::move(args);
    options.cwd = cwd_.Path();
    // "0" keeps the diagnostics endpoint off any fixed default port.
    options.env["THRAXEL_DIAGNOSTICS_PORT"] = "0";
    options.env["THRAXEL_API_PORT"] = apiPort;
    auto process = std::make_unique<Subprocess>(THRAXEL_CORE_EXECUTABLE, options, output_.Path());
    EXPECT_TRUE(process->Started());
    return process;
  }

  // Waits until the Core is ready; returns the port its API listens on (0 when not found).
  static uint16_t ApiPort(Subprocess& core, const std::string& host) {
    // Returns 0 when the ready line does not appear within the timeout, or when no listening line
    // is found.
    if (!Subprocess::WaitForText(core.StderrPath(), kReady, kTimeout)) return 0;
    std::smatch m;
    const std::string text = core.Stderr();
    if (!std::regex_search(text, m, std::regex("API listening on " + host + R"(:(\d+))"))) return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
  }

  TempFolder cwd_;
  TempFolder output_;
};

TEST_F(ApiProcessTest, ServesHeartbeatReflectionHealthAndUnimplemented) {
  // API port "0" makes the Core pick a port, which is then read from its log.
  auto core = Launch({}, "0");
  const uint16_t port = ApiPort(*core, R"(127\.0\.0\.1)");
  ASSERT_NE(port, 0) << core->Stderr();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());

  {  // the heartbeat
    auto stub = pb::Thraxel::NewStub(channel);
    grpc::ClientContext context;
    SetDeadline(context);
    pb::ServerStatus status;
    const grpc::Status result = stub->GetServerStatus(&context, pb::GetServerStatusRequest(), &status);
    ASSERT_TRUE(result.ok()) << result.error_message();
    // With no other client connected, the heartbeat reports zero clients and an empty token.
    EXPECT_EQ(status.clients_count(), 0);
    EXPECT_EQ(status.token_uuid(), "");
  }
  {  // a call without a handler
    auto stub = pb::Thraxel::NewStub(channel);
    grpc::ClientContext context;
    SetDeadline(context);
    pb::Signal signal;
    pb::GetSignalRequest request;
    request.set_signal_name("/signals/1");
    const grpc::Status result = stub->GetSignal(&context, request, &signal);
    // GetSignal has no handler, so the server answers UNIMPLEMENTED with this exact message.
    EXPECT_EQ(result.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(result.error_message(), "method GetSignal not implemented");
  }
  {  // health: the server and the service by name
    auto stub = health::Health::NewStub(channel);
    // The empty name asks about the server as a whole; the second asks about the Thraxel service
    // by its full name.
    for (const std::string service : {"", "zelkorrobotics.thraxel.v1.Thraxel"}) {
      grpc::ClientContext context;
      SetDeadline(context);
      health::HealthCheckRequest request;
      request.set_service(service);
      health::HealthCheckResponse response;
      const grpc::Status result = stub->Check(&context, request, &response);
      ASSERT_TRUE(result.ok()) << service << ": " << result.error_message();
      EXPECT_EQ(response.status(), health::HealthCheckResponse::SERVING) << service;
    }
  }
  {  // reflection: the service is listed and described from the schema
    auto stub = reflection::ServerReflection::NewStub(channel);
    grpc::ClientContext context;
    SetDeadline(context);
    auto stream = stub->ServerReflectionInfo(&context);
    reflection::ServerReflectionRequest list;
    // Setting list_services selects the listing request.
    list.set_list_services("");
    ASSERT_TRUE(stream->Write(list));
    reflection::ServerReflectionResponse listed;
    ASSERT_TRUE(stream->Read(&listed));
    std::vector<std::string> services;
    for (const auto& service : listed.list_services_response().service()) services.push_back(service.name());
    EXPECT_NE(std::find(services.begin(), services.end(), "zelkorrobotics.thraxel.v1.Thraxel"), services.end())
        << listed.DebugString();

    reflection::ServerReflectionRequest describe;
    // The answer carries serialized FileDescriptorProto messages; the first one must be the API
    // schema file.
    describe.set_file_containing_symbol("zelkorrobotics.thraxel.v1.Thraxel");
    ASSERT_TRUE(stream->Write(describe));
    reflection::ServerReflectionResponse described;
    ASSERT_TRUE(stream->Read(&described));
    ASSERT_GE(described.file_descriptor_response().file_descriptor_proto_size(), 1) << described.DebugString();
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(described.file_descriptor_response().file_descriptor_proto(0)));
    EXPECT_EQ(file.name(), "zelkorrobotics/thraxel/v1/thraxel_api_v1.proto");
    ASSERT_EQ(file.service_size(), 1);
    EXPECT_EQ(file.service(0).name(), "Thraxel");
    EXPECT_EQ(file.service(0).method(0).name(), "GetServerStatus");
    // Half-closing the stream lets Finish return the call's status.
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }

  // SIGTERM must end the Core with status 0 and the shutdown lines in its log.
  core->Signal(SIGTERM);
  ASSERT_EQ(core->Wait(kTimeout), 0) << core->Stderr();
  const std::string log = core->Stderr();
  for (const char* line :
       {"Initializing grpc v1 server", "HEADLESS MODE ENABLED", kReady, "Server stopped", "Exiting"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Both pairs must appear in this order in the log.
  EXPECT_LT(log.find("Initializing grpc v1 server"), log.find("HEADLESS MODE ENABLED"));
  EXPECT_LT(log.find("Server stopped"), log.find("Exiting"));
  // Without -remote this line must never be logged.
  EXPECT_EQ(log.find("REMOTE CONNECTIONS ENABLED"), std::string::npos);
}

TEST_F(ApiProcessTest, RemoteListensOnEveryInterface) {
  auto core = Launch({"-remote"}, "0");
  const uint16_t port = ApiPort(*core, R"(0\.0\.0\.0)");
  ASSERT_NE(port, 0) << core->Stderr();
  EXPECT_NE(core->Stderr().find("REMOTE CONNECTIONS ENABLED"), std::string::npos);
  auto stub = pb::Thraxel::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  SetDeadline(context);
  pb::ServerStatus status;
  EXPECT_TRUE(stub->GetServerStatus(&context, pb::GetServerStatusRequest(), &status).ok());
  core->Signal(SIGTERM);
  EXPECT_EQ(core->Wait(kTimeout), 0) << core->Stderr();
}

TEST_F(ApiProcessTest, TakenPortEndsWithStatusOne) {
  // Binding port 0 on loopback makes the kernel assign a free port, read back with getsockname;
  // the Core is then asked for that same port.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  auto core = Launch({}, port);
  // The holder is closed only after the Core has exited, so the port stays taken for the whole
  // run.
  const auto status = core->Wait(kTimeout);
  ::close(holder);
  ASSERT_EQ(status, 1) << core->Stderr();
  // The bind error must be logged verbatim with the port number.
  EXPECT_NE(core->Stderr().find("failed to listen: listen tcp 127.0.0.1:" + port + ": bind: address already in use"),
            std::string::npos)
      << core->Stderr();
  // The Core must fail before reaching the ready line.
  EXPECT_EQ(core->Stderr().find(kReady), std::string::npos);
}

}  // namespace
}  // namespace thraxel::app
