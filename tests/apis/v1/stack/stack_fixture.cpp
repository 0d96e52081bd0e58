/*
 * Runs a whole Core in this process for API tests and tears it down in a fixed order. Stack
 * creates the services from a development start-up, wraps the core manager in a ManagerPresence,
 * starts the API server on a port it picks itself, and points a gRPC stub at that port over
 * loopback. On destruction it releases the client side, then the server and presence, then waits
 * until it holds the last manager reference before releasing the manager and the other services.
 * StackTest builds one Stack per test after fixing the serial-port environment, and its helpers
 * give every unary call a hang-limit deadline. The free functions build field masks, flatten call
 * statuses to strings and build board input and output names.
 */
#include "stack_fixture.h"

#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "services/config/settings.h"
#include "services/hardware/system_ports.h"

namespace thraxel::apis::v1::testing {

Stack::Stack(const std::filesystem::path& userPath) {
  app::Startup startup;
  startup.flags.userPath = userPath.string();
  // As a development build starts: headless, developer mode switched on.
  startup.production = false;
  // The presence is built from the manager only after the services exist, and it must outlive the
  // server, which is started with it and stopped before it is reset.
  services_ = app::CreateServices(startup);
  presence_ = std::make_unique<app::ManagerPresence>(services_.manager);

  ServerOptions options;
  options.headless = true;
  // Port 0 lets the server choose a free port; the channel below reads it back with Port().
  options.port = 0;
  options.manager = services_.manager;
  auto started = Server::Start(options, *presence_);
  // On failure the Stack keeps no server, channel or stub, so Channel() returns null, which SetUp
  // and Restart assert against.
  if (!started.ok()) {
    ADD_FAILURE() << started.Message();
    return;
  }
  server_ = std::move(*started);
  channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials());
  stub_ = pb::Thraxel::NewStub(channel_);
}

Stack::~Stack() {
  // The client side goes first, then the server is stopped before anything it serves is released.
  stub_.reset();
  channel_.reset();
  if (server_) {
    server_->Stop();
    server_.reset();
  }
  presence_.reset();
  // Jobs of the calls that just ended may still hold the manager until the
  // scheduler drops them; the last reference must go here, on this thread
  // (the manager's destruction uses the scheduler).
  if (!Eventually([&] { return services_.manager.use_count() == 1; })) {
    // For example, a use_count() of 3 is reported as "held by 2 others".
    ADD_FAILURE() << "the core manager is still held by " << services_.manager.use_count() - 1 << " others";
  }
  // The manager first: it holds every other service.
  services_.manager.reset();
  services_.benchmark.reset();
  services_.config.reset();
  services_.signal.reset();
  services_.hardware.reset();
}

void StackTest::SetUp() {
  // Set before the hardware service reads them, when the services start.
  ::setenv(hardware::kSystemPortsVariable, "off", 1);
  ::unsetenv(hardware::kExtraPortsVariable);
  stack_ = std::make_unique<Stack>(userPath_.Path());
  // A failed start stops the test here, before any helper dereferences the missing stub.
  ASSERT_NE(stack_->Channel(), nullptr);
}

void StackTest::TearDown() { stack_.reset(); }

void StackTest::Restart() {
  // The old Core is torn down completely before the new one is created on the same user folder.
  stack_.reset();
  stack_ = std::make_unique<Stack>(userPath_.Path());
  ASSERT_NE(stack_->Channel(), nullptr);
}

std::unique_ptr<grpc::ClientContext> StackTest::Context() {
  auto context = std::make_unique<grpc::ClientContext>();
  // Each call gets its own context, so a hung server makes the call fail after kHangLimit instead
  // of blocking the test.
  context->set_deadline(std::chrono::system_clock::now() + kHangLimit);
  return context;
}

std::string StackTest::AddSimulatedBoard() {
  // Paths of the boards that exist before the creation, so the new board can be told apart from
  // them.
  std::set<std::string> before;
  pb::ListBoardsResponse boards;
  EXPECT_TRUE(Call(&Stub::ListBoards, pb::ListBoardsRequest(), &boards).ok());
  for (const pb::Board& board : boards.boards()) before.insert(board.path());

  // Opened before the board exists: everything they deliver about it comes
  // from the core's followers, which record it in the snapshot first.
  StreamCollector<pb::Board> boardWatch(
      [&](grpc::ClientContext* c) { return Api().WatchBoards(c, pb::WatchBoardsRequest()); });
  StreamCollector<pb::Input> inputWatch(
      [&](grpc::ClientContext* c) { return Api().WatchInputs(c, pb::WatchInputsRequest()); });
  StreamCollector<pb::Output> outputWatch(
      [&](grpc::ClientContext* c) { return Api().WatchOutputs(c, pb::WatchOutputsRequest()); });

  pb::CreateSimulatedBoardResponse created;
  const grpc::Status status = Call(&Stub::CreateSimulatedBoard, pb::CreateSimulatedBoardRequest(), &created);
  EXPECT_TRUE(status.ok()) << status.error_message();

  std::string path;
  // Each poll rebuilds the answer from everything seen so far: the newest ready board whose path
  // is not in the earlier set, then the distinct open inputs and outputs under its prefix. For a
  // path "sim", the prefix is "/boards/sim/".
  const bool announced = Eventually([&] {
    for (const pb::Board& board : boardWatch.Seen()) {
      if (board.ready() && !before.contains(board.path())) path = board.path();
    }
    // Nothing can be counted until the board has been announced ready.
    if (path.empty()) return false;
    const std::string prefix = "/boards/" + path + "/";
    // Sets count each name once, however many updates the streams delivered for it.
    std::set<std::string> inputs, outputs;
    for (const pb::Input& input : inputWatch.Seen()) {
      if (input.name().starts_with(prefix) && !input.closed()) inputs.insert(input.name());
    }
    for (const pb::Output& output : outputWatch.Seen()) {
      if (output.name().starts_with(prefix) && !output.closed()) outputs.insert(output.name());
    }
    // The counts must match exactly, so more or fewer items keep this waiting until Eventually
    // gives up.
    return inputs.size() == 11 && outputs.size() == 4;
  });
  EXPECT_TRUE(announced) << "the simulated board '" << path << "' never announced all its inputs and outputs";
  return path;
}

void StackTest::SetDeveloper(bool on) {
  pb::UpdateCoreRequest request;
  request.mutable_core()->set_developer(on);
  // The mask names both fields, so only developer mode and the password are updated.
  request.mutable_core()->set_dev_password(config::DeveloperPassword());
  *request.mutable_mask() = Mask({"developer", "dev_password"});
  pb::Core core;
  // ASSERT in a void helper only returns from the helper; the calling test goes on unless it
  // checks for failures.
  ASSERT_EQ(Outcome(Call(&Stub::UpdateCore, request, &core)), "OK");
  ASSERT_EQ(core.developer(), on);
}

pb::Core StackTest::GetCore() {
  pb::Core core;
  // On failure the failure is recorded and a default Core is returned.
  EXPECT_EQ(Outcome(Call(&Stub::GetCore, pb::GetCoreRequest(), &core)), "OK");
  return core;
}

pb::Input StackTest::GetInput(const std::string& name) {
  pb::GetInputRequest request;
  request.set_name(name);
  pb::Input input;
  EXPECT_EQ(Outcome(Call(&Stub::GetInput, request, &input)), "OK") << name;
  return input;
}

pb::Output StackTest::FindOutput(const std::string& name) {
  pb::ListOutputsResponse outputs;
  EXPECT_EQ(Outcome(Call(&Stub::ListOutputs, pb::ListOutputsRequest(), &outputs)), "OK");
  for (const pb::Output& output : outputs.outputs()) {
    if (output.name() == name) return output;
  }
  // A missing output records a failure and returns a default Output.
  ADD_FAILURE() << "no output " << name;
  return pb::Output();
}

google::protobuf::FieldMask Mask(std::initializer_list<const char*> paths) {
  google::protobuf::FieldMask mask;
  // Paths are added in the order given.
  for (const char* path : paths) mask.add_paths(path);
  return mask;
}

std::string Outcome(const grpc::Status& status) {
  if (status.ok()) return "OK";
  // UNKNOWN yields only the message, so handler errors compare as plain text; other codes read,
  // for example, "code 12: method GetSignal not implemented" for UNIMPLEMENTED.
  if (status.error_code() == grpc::StatusCode::UNKNOWN) return status.error_message();
  return "code " + std::to_string(static_cast<int>(status.error_code())) + ": " + status.error_message();
}

std::string InputName(const std::string& board, int number) {
  // For example, InputName("sim", 3) gives "/boards/sim/inputs/3".
  return "/boards/" + board + "/inputs/" + std::to_string(number);
}

std::string OutputName(const std::string& board, int number) {
  return "/boards/" + board + "/outputs/" + std::to_string(number);
}

}  // namespace thraxel::apis::v1::testing
