// The generated gRPC code links and runs: an in-process server with the
// generated service answers every kind of call, UNIMPLEMENTED where no handler
// is overridden.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

namespace thraxel::v1::testing {
namespace {

namespace pb = zelkorrobotics::thraxel::v1;

// Every call gets a deadline, so a stuck call fails the test instead of hanging it.
constexpr auto kCallTimeout = std::chrono::seconds(10);

// Only GetServerStatus has a handler; everything else keeps the generated default.
class StatusOnlyService final : public pb::Thraxel::Service {
 public:
  // Fixed values let the caller tell that this handler, and not a default, produced the answer.
  grpc::Status GetServerStatus(grpc::ServerContext* /*context*/, const pb::GetServerStatusRequest* /*request*/,
                               pb::ServerStatus* response) override {
    response->set_clients_count(7);
    response->set_token_uuid("token");
    return grpc::Status::OK;
  }
};

// Owns an in-process server for one service and a channel to it. The service is registered by
// pointer, so it must outlive this object.
class InProcessServer {
 public:
  // No listening port is added, so the server is reachable only through the in-process channel.
  explicit InProcessServer(grpc::Service* service) {
    grpc::ServerBuilder builder;
    builder.RegisterService(service);
    server_ = builder.BuildAndStart();
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  // Shutdown with a one-second deadline, so calls still open are cancelled and destruction does
  // not block indefinitely.
  ~InProcessServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }
  // Copying is deleted because the object owns the server and its channel.
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }
  // A new stub on each call, all sharing the one channel.
  std::unique_ptr<pb::Thraxel::Stub> Stub() const { return pb::Thraxel::NewStub(channel_); }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

void SetDeadline(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
}

// The base service class has no overrides. One call of each kind checks that the generated client
// and server code link and answer UNIMPLEMENTED.
TEST(ApiGrpcSmokeTest, EmptyServiceAnswersEveryKindOfCallUnimplemented) {
  pb::Thraxel::Service service;
  InProcessServer server(&service);
  auto stub = server.Stub();

  {  // unary
    grpc::ClientContext context;
    SetDeadline(context);
    pb::Core core;
    grpc::Status status = stub->GetCore(&context, pb::GetCoreRequest(), &core);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
  }
  {  // server stream
    grpc::ClientContext context;
    SetDeadline(context);
    auto reader = stub->WatchBoards(&context, pb::WatchBoardsRequest());
    pb::Board board;
    // No message arrives; the status comes only from Finish.
    EXPECT_FALSE(reader->Read(&board));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {  // bidirectional
    grpc::ClientContext context;
    SetDeadline(context);
    auto stream = stub->WatchSamples(&context);
    stream->Write(pb::WatchSamplesRequest());  // may fail once the server has answered
    // Half-closing the write side lets the call finish whether or not the server ever reads.
    stream->WritesDone();
    pb::WatchSamplesResponse response;
    EXPECT_FALSE(stream->Read(&response));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {  // a call whose response is a well-known type
    grpc::ClientContext context;
    SetDeadline(context);
    google::protobuf::Empty empty;
    pb::DeleteTestRequest request;
    // The name's content does not matter, because no handler runs.
    request.set_name("/tests/none");
    EXPECT_EQ(stub->DeleteTest(&context, request, &empty).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

// Calls the literal method path the client uses, without the generated stub.
grpc::Status CallByPath(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                        pb::ServerStatus* response) {
  // A generic stub takes the method path as a string. This tests the literal path a client sends,
  // not the one baked into the generated stub.
  grpc::TemplatedGenericStub<pb::GetServerStatusRequest, pb::ServerStatus> stub(channel);
  grpc::ClientContext context;
  SetDeadline(context);
  pb::GetServerStatusRequest request;
  std::promise<grpc::Status> done;
  // UnaryCall completes asynchronously. The callback fulfils the promise, and the wait below
  // blocks until then, which keeps `response` and `context` alive for the call.
  stub.UnaryCall(&context, path, grpc::StubOptions(), &request, response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  return done.get_future().get();
}

TEST(ApiGrpcSmokeTest, HandlerAnswersOnTheClientsMethodPath) {
  StatusOnlyService service;
  InProcessServer server(&service);

  pb::ServerStatus status;
  // The path is package, service and method, separated as the client sends it.
  grpc::Status result = CallByPath(server.Channel(), "/zelkorrobotics.thraxel.v1.Thraxel/GetServerStatus", &status);
  ASSERT_TRUE(result.ok()) << result.error_message();
  EXPECT_EQ(status.clients_count(), 7);
  EXPECT_EQ(status.token_uuid(), "token");

  pb::ServerStatus unused;
  // A method path the server does not know is also answered UNIMPLEMENTED.
  EXPECT_EQ(CallByPath(server.Channel(), "/zelkorrobotics.thraxel.v1.Thraxel/NoSuchCall", &unused).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace thraxel::v1::testing
