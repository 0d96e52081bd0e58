// The calls for the core state, cutoffs and boards, over a real server against
// a fake core manager: what the handlers check, convert and pass on, and how
// their watch streams follow and let go of the manager's listeners.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apis/v1/server/server.h"
#include "fake_manager.h"
#include "support/log_capture.h"

namespace thraxel::apis::v1 {
namespace {

using namespace std::chrono_literals;
using fakes::FakeManager;
using fakes::FakeState;
using fakes::MakeCoreBoard;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kCallTimeout = 20s;  // a hang limit only, generous for sanitizer builds
// Bound for Eventually's polling. Wrapping the seconds in milliseconds keeps the same ten seconds.
constexpr auto kHangLimit = std::chrono::milliseconds(10s);

// A clients listener that ignores every change. It is kept as a fixture member and handed to
// Server::Start.
class NoClients final : public ClientsListener {
 public:
  void Clients(bool) override {}
};

// Polls `condition` until it holds; false after the hang limit.
bool Eventually(const std::function<bool()>& condition) {
  // A steady clock, so wall-clock changes do not shorten or stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);  // polling for an outcome, not waiting out a race
  }
  return true;
}

// Each test gets a fresh fake manager and a real server on loopback. Tests that need a clean start
// per case call TearDown then SetUp themselves.
class CoreBoardCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_shared<FakeManager>();
    ServerOptions options;
    options.headless = true;
    // Port 0 lets the system choose a free port, read back through Port().
    options.port = 0;
    options.manager = manager_;
    auto started = Server::Start(options, clients_);
    // ASSERT in SetUp stops the test before server_ is used.
    ASSERT_TRUE(started.ok()) << started.Message();
    server_ = std::move(*started);
    // The stub connects over TCP loopback, so every call passes through the full server stack.
    stub_ = pb::Thraxel::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  // Stops the server. Tests that restart within one test also call it between cases.
  void TearDown() override { server_->Stop(); }

  static void Prepare(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  }

  // Runs one unary call of the stub; the status, with the response in `response`.
  template <typename Request, typename Response, typename Call>
  grpc::Status Unary(Call call, const Request& request, Response& response) {
    grpc::ClientContext context;
    Prepare(context);
    // `call` is a pointer to a Stub member function, such as &pb::Thraxel::Stub::GetCore. Request
    // and Response are deduced from the arguments.
    return ((*stub_).*call)(&context, request, &response);
  }

  // Sends the whole core with the given mask paths. The status goes out through `status`, and the
  // response is returned even on failure.
  pb::Core UpdateCore(const std::vector<std::string>& paths, const pb::Core& core, grpc::Status& status) {
    pb::UpdateCoreRequest request;
    *request.mutable_core() = core;
    request.mutable_mask();  // present even when it has no paths
    for (const auto& path : paths) request.mutable_mask()->add_paths(path);
    pb::Core response;
    status = Unary(&pb::Thraxel::Stub::UpdateCore, request, response);
    return response;
  }

  NoClients clients_;
  std::shared_ptr<FakeManager> manager_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<pb::Thraxel::Stub> stub_;
};

// Handler failures reach the client as UNKNOWN, carrying the handler's or manager's text as the
// message.
void ExpectUnknown(const grpc::Status& status, const std::string& message) {
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << status.error_message();
  EXPECT_EQ(status.error_message(), message);
}

// --- Core state and cutoffs ---

TEST_F(CoreBoardCallsTest, GetCoreConvertsTheStateAndTheCutoffInForce) {
  // A non-zero nanosecond part checks that both fields of the sample time survive conversion.
  const resources::TimePoint breakTime = resources::FromUnixTime(1700000000, 250);
  FakeState state;
  state.debug = true;
  state.taring = true;
  // A signal cutoff triggered by a fused sample of signal 12, with raw value 9.5 and filtered
  // value 9.0.
  state.cutoff = std::make_shared<core::CutoffCondition>(
      core::CutoffSource::Signal,
      signal::Fuse(resources::NewFilteredSample(resources::Sample(12, breakTime, true, 9.5F), 9.0F), 0, 1, 0, 8));
  manager_->SetState(state);
  // The filter cutoff the fake manager reports.
  manager_->lowPassFilterHz = 1;

  pb::Core core;
  ASSERT_TRUE(Unary(&pb::Thraxel::Stub::GetCore, pb::GetCoreRequest(), core).ok());
  EXPECT_TRUE(core.debug());
  EXPECT_FALSE(core.developer());
  EXPECT_TRUE(core.inputs_taring());
  EXPECT_FALSE(core.dev_cutoffs_disabled());
  EXPECT_EQ(core.low_pass_filter_cutoff_hz(), 1);
  ASSERT_TRUE(core.has_action_sequence_running_until());  // present even when no sequence ran
  // The fixed value the handler writes when no sequence has run.
  EXPECT_EQ(core.action_sequence_running_until().seconds(), -62135596800);
  ASSERT_TRUE(core.has_cutoff_active());
  EXPECT_EQ(core.cutoff_active().type(), pb::OUT_OF_RANGE_SIGNAL);
  EXPECT_EQ(core.cutoff_active().cutoff_trigger_signal().name(), "/signals/12");
  EXPECT_FALSE(core.cutoff_active().cutoff_trigger_signal().closed());
  EXPECT_EQ(core.cutoff_active().cutoff_trigger_sample().signal_name(), "/signals/12");
  EXPECT_EQ(core.cutoff_active().cutoff_trigger_sample().value(), 9.5F);  // the unfiltered value
  EXPECT_EQ(core.cutoff_active().cutoff_trigger_sample().sample_time().seconds(), 1700000000);
  EXPECT_EQ(core.cutoff_active().cutoff_trigger_sample().sample_time().nanos(), 250);
  // The token and password come back empty even though the core carries other state.
  EXPECT_EQ(core.remote_token(), "");
  EXPECT_EQ(core.dev_password(), "");

  // With no cutoff in force, the field is absent, not empty.
  manager_->SetState(FakeState());
  ASSERT_TRUE(Unary(&pb::Thraxel::Stub::GetCore, pb::GetCoreRequest(), core).ok());
  EXPECT_FALSE(core.has_cutoff_active());
}

TEST_F(CoreBoardCallsTest, ListCutoffConditionsMapsSourcesInTheManagersOrder) {
  // Board disconnected (4) and connected (5) swap numbers on the wire.
  for (const auto source :
       {core::CutoffSource::BoardConnected, core::CutoffSource::NoClient, core::CutoffSource::BoardDisconnected,
        core::CutoffSource::Manual, core::CutoffSource::Unknown}) {
    // Conditions with no trigger, so neither trigger field may appear.
    manager_->cutoffConditions.emplace_back(source, std::nullopt);
  }
  pb::ListCutoffConditionsResponse response;
  ASSERT_TRUE(Unary(&pb::Thraxel::Stub::ListCutoffConditions, pb::ListCutoffConditionsRequest(), response).ok());
  // Collects the wire enum values in response order, to compare with the manager's order.
  std::vector<int> types;
  for (const auto& condition : response.cutoff_conditions()) {
    types.push_back(condition.type());
    EXPECT_FALSE(condition.has_cutoff_trigger_sample());
    EXPECT_FALSE(condition.has_cutoff_trigger_signal());
  }
  EXPECT_THAT(types, ElementsAre(pb::HARDWARE_CONNECTED, pb::NO_CLIENT, pb::HARDWARE_DISCONNECTED, pb::MANUAL,
                                 pb::UNKNOWN_CUTOFF_CONDITION_TYPE));
  // Pins the wire numbers, so the swap noted above is checked rather than assumed.
  EXPECT_EQ(static_cast<int>(pb::HARDWARE_CONNECTED), 4);
  EXPECT_EQ(static_cast<int>(pb::HARDWARE_DISCONNECTED), 5);
}

TEST_F(CoreBoardCallsTest, UpdateCoreNeedsCoreAndMaskBeforeAnythingElse) {
  struct Case {
    bool core, mask;
    std::string message;
  };
  // Core is checked before mask: with both missing, the message names core.
  for (const Case& c : {Case{false, true, "core field missing"}, Case{true, false, "mask field missing"},
                        Case{false, false, "core field missing"}}) {
    pb::UpdateCoreRequest request;
    if (c.core) request.mutable_core()->set_debug(true);
    if (c.mask) request.mutable_mask()->add_paths("debug");
    pb::Core response;
    ExpectUnknown(Unary(&pb::Thraxel::Stub::UpdateCore, request, response), c.message);
  }
  // A rejected request reaches the manager not at all and changes no state.
  EXPECT_THAT(manager_->Calls(), IsEmpty());
  EXPECT_FALSE(manager_->CurrentState().debug);
}

// The mask paths are applied in order. An error on a later path leaves the earlier paths applied,
// while the requested cutoff change takes effect only once every path has succeeded.
TEST_F(CoreBoardCallsTest, UpdateCoreWalksTheMaskInOrderAndKeepsEarlierPaths) {
  struct Case {
    std::string name;
    bool developerBefore;
    std::vector<std::string> paths;
    std::string password;
    std::string error;  // "" for success
    std::vector<std::string> calls;
    bool debug, developer, cutoffsDisabled;  // the state afterwards
  };
  // The only password the fake accepts.
  const std::string right = FakeManager::kPassword;
  // Traced cases: with cutoffs listed before developer, the cutoff change still waits until
  // developer mode is set, so the calls are SetDeveloper then SetCutoffsDisabled. A wrong password
  // still calls SetDeveloper, the fake refuses it, and that error reaches the client with the
  // cutoff change never applied. An unsupported path after "debug" keeps debug set.
  const std::vector<Case> cases = {
      {"debug alone", false, {"debug"}, "", "", {"SetDebug true"}, true, false, false},
      {"developer with the password",
       false,
       {"developer", "dev_password"},
       right,
       "",
       {"SetDeveloper true"},
       false,
       true,
       false},
      {"developer then cutoffs in one call",
       false,
       {"developer", "dev_password", "dev_cutoffs_disabled"},
       right,
       "",
       {"SetDeveloper true", "SetCutoffsDisabled true"},
       false,
       true,
       true},
      {"cutoffs first, then developer, still in one call",
       false,
       {"dev_cutoffs_disabled", "developer", "dev_password"},
       right,
       "",
       {"SetDeveloper true", "SetCutoffsDisabled true"},
       false,
       true,
       true},
      {"developer with a wrong password",
       false,
       {"developer", "dev_password", "dev_cutoffs_disabled"},
       "guess",
       "incorrect developer password",
       {"SetDeveloper true"},
       false,
       false,
       false},
      {"cutoffs outside developer mode are ignored", false, {"dev_cutoffs_disabled"}, "", "", {}, false, false, false},
      {"cutoffs in developer mode",
       true,
       {"dev_cutoffs_disabled"},
       "",
       "",
       {"SetCutoffsDisabled true"},
       false,
       true,
       true},
      {"a valid path then an unsupported one",
       false,
       {"debug", "remote_token", "developer"},
       right,
       "unsupported field mask path: remote_token",
       {"SetDebug true"},
       true,
       false,
       false},
      {"cutoffs are applied after the last path only",
       true,
       {"dev_cutoffs_disabled", "no_such_field"},
       "",
       "unsupported field mask path: no_such_field",
       {},
       false,
       true,
       false},
      {"the filter cutoff cannot be changed",
       false,
       {"debug", "low_pass_filter_cutoff_hz", "developer"},
       right,
       "adjustment of cutoff frequency feature not supported",
       {"SetDebug true"},
       true,
       false,
       false},
      {"the password alone does nothing", false, {"dev_password"}, right, "", {}, false, false, false},
      {"an empty mask changes nothing", false, {}, right, "", {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A restart per case, because the fake accumulates calls and state.
    TearDown();
    SetUp();  // a fresh manager
    FakeState before;
    before.developer = c.developerBefore;
    manager_->SetState(before);

    pb::Core core;
    // Every field is set, so only the mask decides what is applied. A filter cutoff of 50 is asked
    // for but never taken.
    core.set_debug(true);
    core.set_developer(true);
    core.set_dev_password(c.password);
    core.set_dev_cutoffs_disabled(true);
    core.set_low_pass_filter_cutoff_hz(50);
    grpc::Status status;
    const pb::Core answer = UpdateCore(c.paths, core, status);

    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(answer.debug(), c.debug);  // the answer is the core afterwards
      EXPECT_EQ(answer.developer(), c.developer);
      EXPECT_EQ(answer.dev_cutoffs_disabled(), c.cutoffsDisabled);
      // The answer reports 1 whatever the request asked for the filter.
      EXPECT_EQ(answer.low_pass_filter_cutoff_hz(), 1);
      // The password is never echoed back.
      EXPECT_EQ(answer.dev_password(), "");
    } else {
      ExpectUnknown(status, c.error);
    }
    // Calls and state are checked on error paths too, so any partial application shows up.
    EXPECT_EQ(manager_->Calls(), c.calls);
    const FakeState after = manager_->CurrentState();
    EXPECT_EQ(after.debug, c.debug);
    EXPECT_EQ(after.developer, c.developer);
    EXPECT_EQ(after.cutoffsDisabled, c.cutoffsDisabled);
  }
}

TEST_F(CoreBoardCallsTest, UpdateCoreLogsTheRequestWithoutThePassword) {
  // The capture collects log output while it is alive.
  testing::LogCapture log;
  pb::Core core;
  core.set_developer(true);
  core.set_dev_password("swordfish-7");
  grpc::Status status;
  UpdateCore({"developer", "dev_password"}, core, status);
  ExpectUnknown(status, "incorrect developer password");
  // The request is logged once, with its fields but without the password.
  ASSERT_EQ(log.Count("UpdateCore"), 1U);
  EXPECT_EQ(log.Count("developer: true"), 1U);
  EXPECT_FALSE(log.Contains("swordfish-7"));
}

// Each operation runs once successfully and once with a forced failure. The manager's error text
// must reach the client unchanged.
TEST_F(CoreBoardCallsTest, CutoffAndSyncCallsPassTheManagersAnswerOn) {
  struct Case {
    std::string operation;
    std::function<grpc::Status()> call;
  };
  const std::vector<Case> cases = {
      {"TriggerManualCutoff",
       [&] {
         pb::TriggerCutoffResponse r;
         return Unary(&pb::Thraxel::Stub::TriggerCutoff, pb::TriggerCutoffRequest(), r);
       }},
      {"ClearCutoff",
       [&] {
         pb::ClearCutoffResponse r;
         return Unary(&pb::Thraxel::Stub::ClearCutoff, pb::ClearCutoffRequest(), r);
       }},
      {"SyncTimestamps",
       [&] {
         pb::SyncTimestampsResponse r;
         return Unary(&pb::Thraxel::Stub::SyncTimestamps, pb::SyncTimestampsRequest(), r);
       }},
      {"CreateSimulatedBoard",
       [&] {
         pb::CreateSimulatedBoardResponse r;
         return Unary(&pb::Thraxel::Stub::CreateSimulatedBoard, pb::CreateSimulatedBoardRequest(), r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Clears the previous case's failure, so the first call succeeds.
    manager_->failures.clear();
    EXPECT_TRUE(c.call().ok());
    // Failures are keyed by the fake's operation name, which differs from the RPC name, e.g.
    // TriggerManualCutoff for TriggerCutoff.
    manager_->failures[c.operation] = "no cutoff to clear";
    ExpectUnknown(c.call(), "no cutoff to clear");
  }
  // Each operation reaches the manager twice, the failing call included: 8 calls for 4 operations.
  EXPECT_EQ(manager_->Calls().size(), 2 * cases.size());
}

// --- Boards ---

TEST_F(CoreBoardCallsTest, GetAndListBoardsConvertTheBoards) {
  // A board with every reported field filled, to check each one is converted.
  auto com7 = std::make_shared<fakes::FakeBoard>();
  com7->path = "COM7";
  com7->ready = true;
  com7->synchronized = true;
  com7->faultCodes = {3, 7};
  com7->runtimeError = "COM7: overheating";
  com7->synchronisationError = Error("clock drift");
  // One full board and one board that is not ready, in this order, which ListBoards keeps.
  manager_->boards = {std::make_shared<fakes::FakeCoreBoard>(com7), MakeCoreBoard("simulated_1", false)};

  pb::GetBoardRequest get;
  get.set_name("/boards/COM7");
  pb::Board board;
  ASSERT_TRUE(Unary(&pb::Thraxel::Stub::GetBoard, get, board).ok());
  EXPECT_EQ(board.name(), "/boards/COM7");
  EXPECT_EQ(board.path(), "COM7");
  EXPECT_TRUE(board.ready());
  EXPECT_TRUE(board.synchronized());
  EXPECT_THAT(board.fault_codes(), ElementsAre(3, 7));
  EXPECT_EQ(board.runtime_error(), "COM7: overheating");
  EXPECT_EQ(board.synchronisation_error(), "clock drift");
  EXPECT_EQ(board.firmware_version(), "");  // no handshake yet

  pb::ListBoardsRequest listRequest;
  listRequest.set_page_size(1);  // ignored: the whole list is answered
  listRequest.set_page_token("later");
  pb::ListBoardsResponse list;
  ASSERT_TRUE(Unary(&pb::Thraxel::Stub::ListBoards, listRequest, list).ok());
  ASSERT_EQ(list.boards_size(), 2);
  // The list entry must equal the GetBoard answer field by field.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(list.boards(0), board));
  EXPECT_EQ(list.boards(1).name(), "/boards/simulated_1");
  EXPECT_FALSE(list.boards(1).ready());
  EXPECT_EQ(list.next_page_token(), "");
}

TEST_F(CoreBoardCallsTest, BoardCallsParseTheNameFirstAndLogTheirRequest) {
  struct Call {
    std::string method;   // as logged
    std::string manager;  // the manager's operation, as the fake records it
    bool logs;
    std::function<grpc::Status(const std::string& name)> run;
  };
  // One row per board call. `run` builds that call's request with the given name.
  const std::vector<Call> calls = {
      {"GetBoard", "Board", false,
       [&](const std::string& name) {
         pb::GetBoardRequest r;
         r.set_name(name);
         pb::Board b;
         return Unary(&pb::Thraxel::Stub::GetBoard, r, b);
       }},
      {"ResetBoard", "ResetBoard", true,
       [&](const std::string& name) {
         pb::ResetBoardRequest r;
         r.set_board_name(name);
         pb::ResetBoardResponse b;
         return Unary(&pb::Thraxel::Stub::ResetBoard, r, b);
       }},
      {"IdentifyBoard", "IdentifyBoard", true,
       [&](const std::string& name) {
         pb::IdentifyBoardRequest r;
         r.set_board_name(name);
         pb::IdentifyBoardResponse b;
         return Unary(&pb::Thraxel::Stub::IdentifyBoard, r, b);
       }},
      {"DisconnectBoard", "DisconnectBoard", true,
       [&](const std::string& name) {
         pb::DisconnectBoardRequest r;
         r.set_board_name(name);
         pb::DisconnectBoardResponse b;
         return Unary(&pb::Thraxel::Stub::DisconnectBoard, r, b);
       }},
      {"FlashBoardFirmware", "FlashBoardFirmware", true,
       [&](const std::string& name) {
         pb::FlashBoardFirmwareRequest r;
         r.set_board_name(name);
         r.set_dev_filename("custom.bin");
         r.set_dev_flash_protocol(3);
         pb::FlashBoardFirmwareResponse b;
         return Unary(&pb::Thraxel::Stub::FlashBoardFirmware, r, b);
       }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.method);
    TearDown();
    SetUp();  // a fresh manager
    manager_->boards = {MakeCoreBoard("COM7")};
    testing::LogCapture log;

    // Three malformed names, each expected to fail before any board is looked up.
    for (const std::string bad : {"", "COM7", "/boards/a/boards/b"}) {
      ExpectUnknown(call.run(bad), "board name of incorrect format");
    }
    EXPECT_THAT(manager_->Calls(), IsEmpty());  // a bad name reaches no board

    EXPECT_TRUE(call.run("x/boards/COM7").ok());  // text before the prefix is not read
    // Only flashing passes extra arguments. The fake appends the file name and protocol number to
    // its record.
    const std::string suffix = call.method == "FlashBoardFirmware" ? " custom.bin 3" : "";
    EXPECT_THAT(manager_->Calls(), ElementsAre(call.manager + " COM7" + suffix));

    // Every request is logged, the failing ones included.
    EXPECT_EQ(log.Count(call.method + ": "), call.logs ? 4U : 0U);
  }
}

TEST_F(CoreBoardCallsTest, BoardOperationFailuresReachTheClient) {
  pb::Board board;
  pb::GetBoardRequest get;
  get.set_name("/boards/COM9");
  // An unknown board fails with the lookup error, which includes the path.
  ExpectUnknown(Unary(&pb::Thraxel::Stub::GetBoard, get, board), "cannot find requested board: COM9");

  manager_->failures["FlashBoardFirmware"] = "COM9: flashing already in progress";
  pb::FlashBoardFirmwareRequest flash;
  flash.set_board_name("/boards/COM9");
  pb::FlashBoardFirmwareResponse flashed;
  ExpectUnknown(Unary(&pb::Thraxel::Stub::FlashBoardFirmware, flash, flashed), "COM9: flashing already in progress");
}

TEST_F(CoreBoardCallsTest, CreateExternalBoardNumbersInputsAndOutputsInRequestOrder) {
  pb::CreateExternalBoardRequest request;
  auto* thrust = request.add_external_inputs();
  // The internal enum is cast directly to the wire enum, so the test relies on the two sharing
  // numbers.
  thrust->set_input_type(static_cast<pb::InputType>(resources::InputType::ForceFZ));
  thrust->set_min_system_cutoff(-20);
  thrust->set_max_system_cutoff(20);
  auto* voltage = request.add_external_inputs();
  voltage->set_input_type(static_cast<pb::InputType>(resources::InputType::VoltageHVInput));
  // The minimum is left unset, so it reads as 0 and the range becomes {0, 60}.
  voltage->set_max_system_cutoff(60);
  auto* esc = request.add_external_outputs();
  esc->set_output_type(pb::ESC);
  esc->set_min_system_value(1000);
  esc->set_max_system_value(2000);
  esc->set_step_size(0.5F);
  request.set_display_name("Rig");
  request.set_model_number("M-1");
  request.set_serial_number("S-42");

  pb::Board board;
  ASSERT_TRUE(Unary(&pb::Thraxel::Stub::CreateExternalBoard, request, board).ok());
  EXPECT_EQ(board.name(), "/boards/external_1");
  EXPECT_THAT(manager_->Calls(), ElementsAre("CreateExternalBoard Rig M-1 S-42"));

  ASSERT_EQ(manager_->externalInputs.size(), 2U);
  // Inputs are numbered from 1 in request order.
  EXPECT_EQ(manager_->externalInputs[0]->ID().Value(), 1);
  EXPECT_EQ(manager_->externalInputs[0]->Type(), resources::InputType::ForceFZ);
  EXPECT_EQ(manager_->externalInputs[0]->SystemRange(), (protocol::Range{-20, 20}));
  EXPECT_EQ(manager_->externalInputs[1]->ID().Value(), 2);
  EXPECT_EQ(manager_->externalInputs[1]->SystemRange(), (protocol::Range{0, 60}));
  ASSERT_EQ(manager_->externalOutputs.size(), 1U);
  const auto& output = *manager_->externalOutputs[0];
  EXPECT_EQ(output.ID().Value(), 1);
  EXPECT_EQ(output.InputID().Value(), 3);  // reports its value through the input after the request's ones
  EXPECT_EQ(output.Type(), protocol::OutputType::ESC);
  ASSERT_EQ(output.SupportedProtocols().size(), 1U);
  const auto& protocol = *output.SupportedProtocols()[0];
  EXPECT_EQ(static_cast<int>(protocol.Type()), 0);
  EXPECT_EQ(protocol.Min(), 1000);
  EXPECT_EQ(protocol.Max(), 2000);
  EXPECT_EQ(protocol.Step(), 0.5F);
  // The default is taken from the minimum, 1000.
  EXPECT_EQ(protocol.Default(), 1000);

  // A request with no inputs or outputs is rejected.
  ExpectUnknown(Unary(&pb::Thraxel::Stub::CreateExternalBoard, pb::CreateExternalBoardRequest(), board),
                "cannot create an empty external board");
}

// --- Watch streams ---

TEST_F(CoreBoardCallsTest, WatchBoardsSendsCurrentBoardsThenChangesAndLetsGoWhenTheClientCancels) {
  manager_->boards = {MakeCoreBoard("COM3"), MakeCoreBoard("COM7")};
  grpc::ClientContext context;
  // No deadline: this stream is ended by the cancel below.
  auto reader = stub_->WatchBoards(&context, pb::WatchBoardsRequest());
  pb::Board board;
  ASSERT_TRUE(reader->Read(&board));
  EXPECT_EQ(board.name(), "/boards/COM3");
  ASSERT_TRUE(reader->Read(&board));
  EXPECT_EQ(board.name(), "/boards/COM7");

  // Submit pushes a change through the listener the handler opened. The handler converts it and
  // sends it.
  manager_->boardsWatch->Submit(MakeCoreBoard("simulated_1", false));
  ASSERT_TRUE(reader->Read(&board));
  EXPECT_EQ(board.name(), "/boards/simulated_1");
  EXPECT_FALSE(board.ready());

  // No further change comes: the cancel alone must end the stream and close
  // the listener.
  context.TryCancel();
  EXPECT_FALSE(reader->Read(&board));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The listener is closed on the server side some time after the cancel, so it is polled.
  EXPECT_TRUE(Eventually([&] { return manager_->ListenersClosed() == 1; }));
  // The one stream opened exactly one listener.
  EXPECT_EQ(manager_->ListenersOpened(), 1);
}

TEST_F(CoreBoardCallsTest, WatchStreamsEndWithoutErrorWhenTheWatchEnds) {
  grpc::ClientContext boardsContext;
  Prepare(boardsContext);
  auto boards = stub_->WatchBoards(&boardsContext, pb::WatchBoardsRequest());
  grpc::ClientContext coreContext;
  Prepare(coreContext);
  auto core = stub_->WatchCore(&coreContext, pb::WatchCoreRequest());
  pb::Core first;
  // Reading one core shows the core stream is running. The boards stream sends nothing, so the
  // listener count confirms both are registered before the watches close.
  ASSERT_TRUE(core->Read(&first));
  ASSERT_TRUE(Eventually([&] { return manager_->ListenersOpened() == 2; }));

  // Closing the watches from the manager side ends both streams with an OK status, not an error.
  manager_->boardsWatch->Close();
  manager_->stateWatch->Close();
  pb::Board board;
  EXPECT_FALSE(boards->Read(&board));
  EXPECT_TRUE(boards->Finish().ok());
  EXPECT_FALSE(core->Read(&first));
  EXPECT_TRUE(core->Finish().ok());
  EXPECT_TRUE(Eventually([&] { return manager_->ListenersClosed() == 2; }));
}

TEST_F(CoreBoardCallsTest, WatchCoreSendsTheCurrentCoreAtOnceAndAfterEachChange) {
  testing::LogCapture log;
  FakeState state;
  state.debug = true;
  manager_->SetState(state);

  grpc::ClientContext context;
  auto reader = stub_->WatchCore(&context, pb::WatchCoreRequest());
  pb::Core core;
  ASSERT_TRUE(reader->Read(&core));
  EXPECT_TRUE(core.debug());
  EXPECT_FALSE(core.has_cutoff_active());
  EXPECT_EQ(core.action_sequence_running_until().seconds(), -62135596800);

  state.cutoff = std::make_shared<core::CutoffCondition>(core::CutoffSource::BoardDisconnected, std::nullopt);
  manager_->SetState(state);
  // The handler logs each core it sends, the initial one included, so there are two log lines.
  manager_->stateWatch->Submit(manager_->State());
  ASSERT_TRUE(reader->Read(&core));
  ASSERT_TRUE(core.has_cutoff_active());
  EXPECT_EQ(core.cutoff_active().type(), pb::HARDWARE_DISCONNECTED);
  EXPECT_EQ(log.Count("Core state updated"), 2U);

  context.TryCancel();
  EXPECT_FALSE(reader->Read(&core));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(Eventually([&] { return manager_->ListenersClosed() == 1; }));
}

TEST_F(CoreBoardCallsTest, ClientThatGoesAwayReleasesItsListenerWithoutAChange) {
  manager_->boards = {MakeCoreBoard("COM3")};
  {
    // A separate channel, so the connection itself goes away when the scope ends.
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials());
    auto stub = pb::Thraxel::NewStub(channel);
    grpc::ClientContext context;
    auto reader = stub->WatchCore(&context, pb::WatchCoreRequest());
    pb::Core core;
    ASSERT_TRUE(reader->Read(&core));
    // Leaving the scope drops the call and the connection without a cancel
    // from the application.
  }
  // The server notices the dropped call and closes the listener without any state change being
  // submitted.
  EXPECT_TRUE(Eventually([&] { return manager_->ListenersClosed() == 1; }));
}

}  // namespace
}  // namespace thraxel::apis::v1
