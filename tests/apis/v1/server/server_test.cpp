// The API server on a real TCP port: the heartbeat, UNIMPLEMENTED answers,
// handler failures, the port rules and the stop.
#include "apis/v1/server/server.h"

#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "apis/v1/server/handler_status.h"
#include "support/log_capture.h"

namespace thraxel::apis::v1 {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallTimeout = 20s;  // generous for sanitizer builds on a busy machine

class RecordingClients final : public ClientsListener {
 public:
  void Clients(bool present) override {
    std::lock_guard lock(mutex_);
    // Only a true report is recorded, and a later false does not clear it, so the wait sees any
    // past presence.
    if (present) present_ = true;
    changed_.notify_all();
  }
  bool WaitForPresent(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return present_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool present_ = false;
};

void SetDeadline(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    // Headless, so presence rules never end the process while a test runs.
    options.headless = true;
    // Port 0 lets the system choose; Port() then reports the port actually bound.
    options.port = 0;
    auto started = Server::Start(options, clients_);
    ASSERT_TRUE(started.ok()) << started.Message();
    server_ = std::move(*started);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials());
    stub_ = pb::Thraxel::NewStub(channel_);
  }

  RecordingClients clients_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Thraxel::Stub> stub_;
};

TEST_F(ServerTest, GetServerStatusIsTheHeartbeat) {
  grpc::ClientContext context;
  SetDeadline(context);
  pb::ServerStatus status;
  // Values set before the call must be overwritten by the reply, which gives 0 and an empty token.
  status.set_clients_count(3);
  status.set_token_uuid("stale");
  ASSERT_TRUE(stub_->GetServerStatus(&context, pb::GetServerStatusRequest(), &status).ok());
  EXPECT_EQ(status.clients_count(), 0);
  EXPECT_EQ(status.token_uuid(), "");
  // The status call counts as a client heartbeat, and presence is reported to clients_ later,
  // hence the wait.
  EXPECT_TRUE(clients_.WaitForPresent(30s));
}

TEST_F(ServerTest, CallsWithoutHandlerAnswerUnimplementedWithTheirName) {
  for (const char* method : {"GetSignal", "GetOutput", "GetPowertrain", "UpdateTest", "GetCore"}) {
    grpc::ClientContext context;
    SetDeadline(context);
    // A generic stub can send a request to any path by name, including calls that have no
    // generated handler on this server.
    grpc::TemplatedGenericStub<pb::GetServerStatusRequest, pb::ServerStatus> generic(channel_);
    std::promise<grpc::Status> done;
    pb::GetServerStatusRequest request;
    pb::ServerStatus response;
    generic.UnaryCall(&context, std::string("/zelkorrobotics.thraxel.v1.Thraxel/") + method, grpc::StubOptions(),
                      &request, &response, [&done](grpc::Status status) { done.set_value(std::move(status)); });
    // Blocks until the completion callback sets the promise.
    const grpc::Status status = done.get_future().get();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
    EXPECT_EQ(status.error_message(), std::string("method ") + method + " not implemented");
  }
  {  // a server stream
    grpc::ClientContext context;
    SetDeadline(context);
    auto reader = stub_->WatchBoards(&context, pb::WatchBoardsRequest());
    pb::Board board;
    // The stream yields nothing; the error comes only from Finish.
    EXPECT_FALSE(reader->Read(&board));
    const grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method WatchBoards not implemented");
  }
  // The only bidirectional call, WatchSamples, has a handler.
}

TEST(UnimplementedMessageTest, NamesTheCallOrWhatIsUnknown) {
  // A known call without a handler, an unknown call in the right service, and a foreign service
  // each get their own message.
  EXPECT_EQ(UnimplementedMessage("/zelkorrobotics.thraxel.v1.Thraxel/GetSignal"), "method GetSignal not implemented");
  EXPECT_EQ(UnimplementedMessage("/zelkorrobotics.thraxel.v1.Thraxel/NoSuchCall"),
            "unknown method NoSuchCall for service zelkorrobotics.thraxel.v1.Thraxel");
  EXPECT_EQ(UnimplementedMessage("/other.Service/GetSignal"), "unknown service other.Service");
}

// A handler built the way every handler is: its error reaches the client as
// UNKNOWN with the message unchanged.
class FailingCore final : public pb::Thraxel::CallbackService {
 public:
  grpc::ServerUnaryReactor* GetCore(grpc::CallbackServerContext* context, const pb::GetCoreRequest*,
                                    pb::Core*) override {
    // The client must receive this text unchanged, with code UNKNOWN.
    return FinishUnary(context, Error("COM7: board not ready"));
  }
  grpc::ServerUnaryReactor* GetServerStatus(grpc::CallbackServerContext* context, const pb::GetServerStatusRequest*,
                                            pb::ServerStatus*) override {
    return FinishUnary(context, OkStatus());
  }
};

TEST(HandlerStatusTest, FailuresReachTheClientAsUnknownWithTheMessage) {
  EXPECT_TRUE(ToGrpcStatus(OkStatus()).ok());
  EXPECT_EQ(ToGrpcStatus(Error("x")).error_code(), grpc::StatusCode::UNKNOWN);

  FailingCore service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  // An in-process channel needs no port.
  auto stub = pb::Thraxel::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::Core core;
    const grpc::Status status = stub->GetCore(&context, pb::GetCoreRequest(), &core);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "COM7: board not ready");
  }
  {
    grpc::ClientContext context;
    SetDeadline(context);
    pb::ServerStatus status;
    EXPECT_TRUE(stub->GetServerStatus(&context, pb::GetServerStatusRequest(), &status).ok());
  }
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

// A listening socket on the loopback interface; its port.
class PortHolder {
 public:
  PortHolder() {
    // Binds port 0 on loopback and listens, which keeps the port taken until destruction;
    // getsockname then reveals the port the system chose.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // ntohs converts from network to host byte order.
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ServerPortTest, TakenPortFailsToListen) {
  PortHolder holder;
  RecordingClients clients;
  ServerOptions options;
  options.headless = true;
  options.port = holder.Port();
  auto server = Server::Start(options, clients);
  ASSERT_FALSE(server.ok());
  // The exact text, including the address the server tried to bind.
  EXPECT_EQ(server.Message(), "failed to listen: listen tcp 127.0.0.1:" + std::to_string(holder.Port()) +
                                  ": bind: address already in use");
}

TEST(ServerPortTest, SecondServerOnTheSamePortFails) {
  RecordingClients clients;
  ServerOptions options;
  options.headless = true;
  options.port = 0;
  auto first = Server::Start(options, clients);
  ASSERT_TRUE(first.ok()) << first.Message();
  // Reuses the first server's port while that server is still running.
  options.port = (*first)->Port();
  auto second = Server::Start(options, clients);
  EXPECT_FALSE(second.ok());
  EXPECT_NE(second.Message().find("failed to listen: "), std::string::npos);
}

TEST(ServerPortTest, PortFromTheEnvironment) {
  ::unsetenv("THRAXEL_API_PORT");
  // When the variable is unset, the default is 50051.
  EXPECT_EQ(ApiPortFromEnvironment().value_or(0), 50051);
  ::setenv("THRAXEL_API_PORT", "0", 1);
  // 0 is accepted as a value and not treated as unset; value_or(1) tells a returned 0 apart from
  // the fallback.
  EXPECT_EQ(ApiPortFromEnvironment().value_or(1), 0);
  ::setenv("THRAXEL_API_PORT", "50100", 1);
  EXPECT_EQ(ApiPortFromEnvironment().value_or(0), 50100);
  // A value above the 16-bit range, a negative value, a non-numeric value and one with a trailing
  // space all fail.
  for (const char* bad : {"65536", "-1", "port", "80 "}) {
    ::setenv("THRAXEL_API_PORT", bad, 1);
    EXPECT_FALSE(ApiPortFromEnvironment().ok()) << bad;
  }
  ::unsetenv("THRAXEL_API_PORT");
}

TEST(ServerLifecycleTest, StartLogsItsModesAndStopRaisesClosed) {
  thraxel::testing::LogCapture log;
  RecordingClients clients;
  ServerOptions options;
  options.headless = true;
  options.remote = true;
  options.port = 0;
  auto server = Server::Start(options, clients);
  ASSERT_TRUE(server.ok()) << server.Message();
  const auto lines = log.Lines();
  // The first three lines come in this order: initializing, remote, headless; the listening line
  // may come later.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Initializing grpc v1 server");
  EXPECT_EQ(lines[1], "REMOTE CONNECTIONS ENABLED");
  EXPECT_EQ(lines[2], "HEADLESS MODE ENABLED");
  // With remote enabled, the server listens on all interfaces.
  EXPECT_TRUE(log.Contains("API listening on 0.0.0.0:"));

  EXPECT_FALSE((*server)->Closed().IsSet());
  (*server)->Stop();
  // Stop sets Closed before it returns.
  EXPECT_TRUE((*server)->Closed().IsSet());
  (*server)->Stop();
  // A second Stop logs nothing more.
  EXPECT_EQ(log.Count("Server stopped"), 1u);
}

}  // namespace
}  // namespace thraxel::apis::v1
