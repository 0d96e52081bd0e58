/*
 * Tests of the core manager driven through a Rig, which builds a manager over fake hardware, test
 * and transformation services and a real signal service. Each test builds its own Rig and
 * announces boards through the fake hardware service with AddBoard. It then adds fake inputs and
 * outputs to the returned core boards, calls manager methods, and checks the returned Status
 * messages, the manager State, lines captured by LogCapture, or the calls the fake hardware boards
 * recorded. Calls that block until other work finishes, such as taring and external board
 * creation, run under std::async and are synchronised by polling with Eventually. Case tables use
 * SCOPED_TRACE and a fresh Rig for each case, so no state carries from one case to the next.
 */
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig.h"
#include "support/log_capture.h"

namespace thraxel::core::testing {
namespace {

// Keeps the boards' order, so a test can compare the manager's board order as plain strings.
std::vector<std::string> Paths(const std::vector<BoardPtr>& boards) {
  std::vector<std::string> paths;
  for (const auto& b : boards) paths.push_back(b->Path());
  return paths;
}

// The raw signal is always fresh from the rig's signal service; a separate user signal exists only
// when ownUserSignal is set, and otherwise null is passed.
std::shared_ptr<fakes::Input> MakeInput(Rig& rig, const std::string& path, int number, bool tare = false,
                                        bool ownUserSignal = false) {
  auto raw = rig.signals->NewSignal(false, false);
  auto user = ownUserSignal ? rig.signals->NewSignal(false, false) : nullptr;
  return std::make_shared<fakes::Input>(resources::InputID{path, resources::InputNumber(number)}, raw, user, tare);
}

TEST(ManagerTest, ListsAreInBytewisePathOrderThenByNumber) {
  Rig rig;
  auto com3 = rig.AddBoard("COM3");
  auto com10 = rig.AddBoard("COM10");
  com3->Add(MakeInput(rig, "COM3", 1));
  com10->Add(MakeInput(rig, "COM10", 2));
  com10->Add(MakeInput(rig, "COM10", 1));
  rig.AddDrivenOutput(com3, 1, 0);
  rig.AddDrivenOutput(com10, 2, 0);
  rig.AddDrivenOutput(com10, 1, 0);

  // The order is bytewise, so "COM10" sorts before "COM3" because '1' is less than '3'; it is not
  // a natural numeric order.
  EXPECT_EQ(Paths(rig.manager->Boards()), (std::vector<std::string>{"COM10", "COM3"}));
  std::vector<std::string> inputs;
  for (const auto& i : rig.manager->Inputs())
    inputs.push_back(i->ID().BoardID + "/" + std::to_string(i->ID().InputID.Value()));
  // COM10's inputs were added as 2 then 1, so this order proves they are sorted by number within a
  // board, not kept in insertion order.
  EXPECT_EQ(inputs, (std::vector<std::string>{"COM10/1", "COM10/2", "COM3/1"}));
  std::vector<std::string> outputs;
  for (const auto& o : rig.manager->Outputs())
    outputs.push_back(o->ID().BoardID + "/" + std::to_string(o->ID().OutputID.Value()));
  EXPECT_EQ(outputs, (std::vector<std::string>{"COM10/1", "COM10/2", "COM3/1"}));
}

TEST(ManagerTest, LookupsNameWhatIsMissing) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  board->Add(MakeInput(rig, "COM1", 1));
  rig.AddDrivenOutput(board, 1, 0);

  // A board lookup names the missing path.
  EXPECT_EQ(rig.manager->Board("COM9").Message(), "cannot find requested board: COM9");
  EXPECT_TRUE(rig.manager->Board("COM1").ok());
  // Input and output lookups give one message for an unknown board and another for a known board
  // that lacks the number.
  EXPECT_EQ(rig.manager->Input({"COM9", resources::InputNumber(1)}).Message(), "nil board in given input id");
  EXPECT_EQ(rig.manager->Input({"COM1", resources::InputNumber(2)}).Message(), "input not found in board");
  EXPECT_TRUE(rig.manager->Input({"COM1", resources::InputNumber(1)}).ok());
  EXPECT_EQ(rig.manager->Output({"COM9", protocol::OutputID(1)}).Message(), "nil board in given output id");
  EXPECT_EQ(rig.manager->Output({"COM1", protocol::OutputID(2)}).Message(), "output not found in board");
  EXPECT_TRUE(rig.manager->Output({"COM1", protocol::OutputID(1)}).ok());
}

TEST(ManagerTest, BoardsPresentAtStartAreTakenOnce) {
  // COM5 is listed by the hardware service before the manager starts.
  Rig rig(/*checkOnFuseTrip=*/false, {"COM5"});
  // The hardware service also announces it (the manager listened before it
  // listed the boards).
  rig.hardware->created->SendFor(rig.hardware->Boards().front(), std::chrono::seconds(1));
  // Announcements are handled in order: once COM6 is in, COM5's second one was seen.
  rig.AddBoard("COM6");

  // COM5 appears once even though it was both listed and announced.
  EXPECT_EQ(Paths(rig.manager->Boards()), (std::vector<std::string>{"COM5", "COM6"}));
  // Only two core boards were built, so the duplicate announcement of COM5 did not make a second
  // one.
  EXPECT_EQ(rig.boardsMade, 2);
}

TEST(ManagerTest, DeveloperPassword) {
  struct Case {
    std::string name;
    bool developer;
    std::string password;
    bool accepted;
  };
  // Only the exact password is accepted when switching on; switching off is accepted with an empty
  // password.
  const Case cases[] = {
      {"right password", true, "s3cret", true},      {"empty password", true, "", false},
      {"wrong case", true, "S3CRET", false},         {"with a space", true, "s3cret ", false},
      {"switching off needs none", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Every case starts with developer mode on and cutoffs disabled; both setup calls must
    // succeed.
    ASSERT_TRUE(rig.manager->SetDeveloper(true, "s3cret").ok());
    ASSERT_TRUE(rig.manager->SetCutoffsDisabled(true).ok());
    // Switching on starts outside developer mode; switching off starts with
    // cutoffs disabled, which it enables again.
    if (c.developer) {
      ASSERT_TRUE(rig.manager->SetDeveloper(false, "").ok());
    }
    ::thraxel::testing::LogCapture log;

    // The log capture starts just before this call, so only lines from the call under test are
    // checked.
    Status st = rig.manager->SetDeveloper(c.developer, c.password);

    EXPECT_EQ(st.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(st.Message(), "incorrect password specified to activate developer mode");
      // A refused switch-on leaves developer mode off.
      EXPECT_FALSE(rig.manager->State()->Developer());
    } else {
      EXPECT_EQ(rig.manager->State()->Developer(), c.developer);
    }
    // Every case, accepted or refused, ends with cutoffs enabled.
    EXPECT_FALSE(rig.manager->State()->CutoffsDisabled());
    // The search is case-sensitive, yet the trailing-space case would still be caught, because its
    // string contains the password followed by a space.
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(ManagerTest, FlashChecksInOrder) {
  struct Case {
    std::string name;
    std::string board;
    std::string file;
    int32_t protocol;
    bool developer;
    bool debug;
    bool flashing;
    bool sameVersion;
    std::string error;  // "" when the board is asked to flash
  };
  // Each error case also meets the conditions of later checks; "unknown board first", for example,
  // also has flashing and sameVersion set. The messages therefore fix the order: unknown board,
  // dev-field pairing, custom file outside developer mode, already flashing, then same version.
  const Case cases[] = {
      {"unknown board first", "COM9", "fw.bin", 0, false, false, true, true, "unknown board id"},
      {"one dev field even in developer mode", "COM1", "fw.bin", 0, true, false, false, false,
       "if setting one dev field, both must be set"},
      {"only a protocol", "COM1", "", 2, true, false, false, false, "if setting one dev field, both must be set"},
      {"custom file outside developer mode", "COM1", "fw.bin", 2, false, true, false, false,
       "custom firmware can only be flashed while in developer mode"},
      {"already flashing", "COM1", "", 0, false, false, true, true, "flashing already in progress"},
      {"same version", "COM1", "", 0, false, false, false, true,
       "re-flashing the same firmware version is only allowed when in debug mode"},
      {"same version in debug mode", "COM1", "", 0, false, true, false, true, ""},
      {"same version in developer mode", "COM1", "", 0, true, false, false, true, ""},
      {"new version", "COM1", "", 0, false, false, false, false, ""},
      {"custom file and protocol in developer mode", "COM1", "fw.bin", 3, true, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto board = rig.AddBoard("COM1");
    auto hw = std::dynamic_pointer_cast<fakes::HardwareBoard>(board->Hardware());
    hw->flashing = c.flashing;
    // The two handshake versions are equal only when sameVersion is set.
    hw->handshake = fakes::MakeHandshake("1.2.3", c.sameVersion ? "1.2.3" : "1.2.4");
    if (c.developer) {
      ASSERT_TRUE(rig.manager->SetDeveloper(true, "s3cret").ok());
    }
    rig.manager->SetDebug(c.debug);

    Status st = rig.manager->FlashBoardFirmware(c.board, c.file, c.protocol);

    EXPECT_EQ(st.Message(), c.error);
    // The fake board's mutex guards its recorded flashes.
    std::lock_guard lock(hw->mutex);
    if (c.error.empty()) {
      ASSERT_EQ(hw->flashes.size(), 1u);
      // Accepted flashes pass the file and protocol through unchanged, including an empty file
      // with protocol 0.
      EXPECT_EQ(hw->flashes[0].first, c.file);
      EXPECT_EQ(static_cast<int32_t>(hw->flashes[0].second), c.protocol);
    } else {
      EXPECT_TRUE(hw->flashes.empty());
    }
  }
}

TEST(ManagerTest, BoardParametersNeedDeveloperMode) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  auto hw = std::dynamic_pointer_cast<fakes::HardwareBoard>(board->Hardware());
  const std::string devOnly = "this operation can only be performed while in developer mode";
  // The developer-mode check comes before the board lookup: these calls fail for a real board
  // while developer mode is off.
  EXPECT_EQ(rig.manager->GetBoardParameters("COM1").Message(), devOnly);
  EXPECT_EQ(rig.manager->SetBoardParameter("COM1", protocol::BoardParameter(1, 2)).Message(), devOnly);
  EXPECT_EQ(rig.manager->ClearBoardParameters("COM1").Message(), devOnly);
  ASSERT_TRUE(rig.manager->SetDeveloper(true, "s3cret").ok());
  // Once developer mode is on, an unknown board is reported instead.
  EXPECT_EQ(rig.manager->GetBoardParameters("COM9").Message(), "unknown board id");
  EXPECT_EQ(rig.manager->ClearBoardParameters("COM9").Message(), "unknown board id");
  auto parameters = rig.manager->GetBoardParameters("COM1");
  ASSERT_TRUE(parameters.ok());
  ASSERT_EQ(parameters->size(), 1u);
  // The fake board reports a single parameter whose data is 42.
  EXPECT_EQ((*parameters)[0].Data(), 42u);
  EXPECT_TRUE(rig.manager->SetBoardParameter("COM1", protocol::BoardParameter(1, 2)).ok());
  std::lock_guard lock(hw->mutex);
  // Only the successful get and set reached the board; the refused calls and the COM9 calls added
  // none.
  EXPECT_EQ(hw->parameterCalls, 2);
}

TEST(ManagerTest, ExternalSamplesGoThroughTheRawSignal) {
  Rig rig;
  auto board = rig.AddBoard("external_1");
  auto processed = MakeInput(rig, "external_1", 1, /*tare=*/true, /*ownUserSignal=*/true);
  board->Add(processed);

  auto write = [&](resources::SignalID sid) {
    // Every write uses the rig's current time, the valid flag and the value 3.5.
    return rig.manager->WriteExternalSample(resources::Sample(sid, rig.Now(), true, 3.5f));
  };
  // Writing to the input's user signal is refused, and the message names the raw signal as the one
  // to use.
  EXPECT_EQ(write(processed->UserSignal()->ID()).Message(),
            "the sample signal_name field should match the raw_signal_name of the input, not the signal_name field");
  // 99999 is an ID the rig's signal service never issued.
  EXPECT_EQ(write(99999).Message(), "the sample signal_name does not exist");
  {
    std::lock_guard lock(rig.hardware->mutex);
    // Neither refused write reached the hardware service.
    EXPECT_TRUE(rig.hardware->externalSamples.empty());
  }
  EXPECT_TRUE(write(processed->RawSignal()->ID()).ok());
  std::lock_guard lock(rig.hardware->mutex);
  ASSERT_EQ(rig.hardware->externalSamples.size(), 1u);
  // The forwarded sample is tagged with the input's ID rather than the signal's ID.
  EXPECT_EQ(rig.hardware->externalSamples[0].first, processed->ID());
  EXPECT_EQ(rig.hardware->externalSamples[0].second, 3.5f);
}

TEST(ManagerTest, OneTareAtATime) {
  Rig rig;
  auto board = rig.AddBoard("COM1");
  auto a = MakeInput(rig, "COM1", 1, /*tare=*/true);
  auto b = MakeInput(rig, "COM1", 2, /*tare=*/true);
  auto untared = MakeInput(rig, "COM1", 3);
  board->Add(a);
  board->Add(b);
  board->Add(untared);
  ::thraxel::testing::LogCapture log;

  // TareSensors blocks until every tare-capable input finishes, so the first call runs on another
  // thread.
  auto first = std::async(std::launch::async, [&] { return rig.manager->TareSensors(); });
  // Both tare-capable inputs are asked to tare; the input made without tare never is (see the
  // check on untared below).
  ASSERT_TRUE(Eventually([&] { return a->tareCalls == 1 && b->tareCalls == 1; }));
  EXPECT_TRUE(rig.manager->State()->SensorsTaring());
  // A second call made while the first is pending is refused at once.
  EXPECT_EQ(rig.manager->TareSensors().Message(), "tare already in progress");

  a->FinishTares(OkStatus());
  b->FinishTares(Error("COM1: not enough samples to tare"));
  // One failing input makes the whole call return that input's error, even though the other input
  // succeeded.
  EXPECT_EQ(first.get().Message(), "COM1: not enough samples to tare");
  EXPECT_FALSE(rig.manager->State()->SensorsTaring());
  EXPECT_EQ(untared->tareCalls, 0);

  auto second = std::async(std::launch::async, [&] { return rig.manager->TareSensors(); });
  ASSERT_TRUE(Eventually([&] { return a->tareCalls == 2 && b->tareCalls == 2; }));
  a->FinishTares(OkStatus());
  b->FinishTares(OkStatus());
  EXPECT_TRUE(second.get().ok());
  // Three TareSensors calls were made in all.
  EXPECT_EQ(log.Count("Taring sensors..."), 3u);
  // "Done" appears once, so the run that failed does not log it.
  EXPECT_EQ(log.Count("Done"), 1u);
}

TEST(ManagerTest, TestDataOfOtherFileFormatsIsRefused) {
  Rig rig;
  rig.tests->tests["v0"] = std::make_shared<fakes::StoredTest>(0);
  rig.tests->tests["v1"] = std::make_shared<fakes::StoredTest>(1);
  rig.tests->tests["v2"] = std::make_shared<fakes::StoredTest>(2);
  auto load = [&](const std::string& uuid, bool continuous) {
    // Every argument after uuid and continuous is zero or empty.
    return rig.manager->LoadTestData(uuid, continuous, 0, std::chrono::nanoseconds(0), 100, "", 0);
  };

  // Files of format 0 and format 2 are refused with different messages; format 1 loads.
  EXPECT_EQ(load("v0", false).Message(),
            "the file format for this data is incompatible with the current version of the Thraxel Software. Use "
            "version 1.9.8 to read this data");
  EXPECT_EQ(load("v2", true).Message(),
            "the file format for this data is incompatible with the current version of the Thraxel Software. Contact "
            "customer support for assistance");
  EXPECT_EQ(load("none", false).Message(), "unable to find requested benchmark with uuid: none");
  auto manual = load("v1", false);
  ASSERT_TRUE(manual.ok()) << manual.Message();
  EXPECT_EQ(manual->percentage, 0);
  auto continuous = load("v1", true);
  ASSERT_TRUE(continuous.ok()) << continuous.Message();
  // The same format-1 test reports 40 percent when loaded as continuous and 0 when loaded as
  // manual.
  EXPECT_EQ(continuous->percentage, 40);
}

TEST(ManagerTest, FilterIsReportedAtOneHertz) {
  Rig rig;
  EXPECT_EQ(rig.signals->LowPassFilterCutoffFrequency(), 1);
  EXPECT_TRUE(rig.manager->SetLowPassFilterCutoffFrequency(5).ok());
  // The manager still reports 1 while the signal service now holds 5.
  EXPECT_EQ(rig.manager->LowPassFilterCutoffFrequency(), 1);
  EXPECT_EQ(rig.signals->LowPassFilterCutoffFrequency(), 5);
  // A cutoff of 50 is out of range, and the manager returns the signal service's range message.
  EXPECT_EQ(rig.manager->SetLowPassFilterCutoffFrequency(50).Message(), signal::kCutoffRangeMessage);
  // The system snapshot also records 1.
  EXPECT_EQ(rig.tests->system->Snapshot().low_pass_filter_cutoff_hz(), 1);
}

TEST(ManagerTest, ExternalBoardWaitsForItsInputsAndOutputs) {
  Rig rig;
  auto hw = std::make_shared<fakes::HardwareBoard>("external_1");
  // The hook announces the new hardware board, so the manager builds a core board for it just as
  // it does for any announced board.
  rig.hardware->createExternal = [&]() -> Result<hardware::BoardPtr> {
    rig.hardware->AddAndAnnounce(hw);
    return hardware::BoardPtr(hw);
  };
  // Two input definitions and one output definition, left null.
  std::vector<protocol::InputDefinitionPtr> inputs(2);
  std::vector<protocol::OutputDefinitionPtr> outputs(1);

  // CreateExternalBoard waits until the board's inputs and outputs exist, so it runs on another
  // thread while the test adds them.
  auto created = std::async(std::launch::async,
                            [&] { return rig.manager->CreateExternalBoard(inputs, outputs, "ext", "m", "s"); });
  std::shared_ptr<fakes::CoreBoard> board;
  // The assignment inside the lambda keeps the core board once the manager has built it.
  ASSERT_TRUE(Eventually([&] { return (board = rig.Core("external_1")) != nullptr; }));
  // Three inputs are added for two input definitions, matching the "of 3 inputs" count in the
  // message of the bounded test below.
  for (int n = 1; n <= 3; ++n) board->Add(MakeInput(rig, "external_1", n));
  rig.AddDrivenOutput(board, 1, 0);

  auto result = created.get();
  ASSERT_TRUE(result.ok()) << result.Message();
  EXPECT_EQ((*result)->Path(), "external_1");
}

TEST(ManagerTest, ExternalBoardWaitIsBounded) {
  Rig rig;  // waits 200 ms
  rig.hardware->createExternal = [&]() -> Result<hardware::BoardPtr> {
    auto hw = std::make_shared<fakes::HardwareBoard>("external_1");
    rig.hardware->AddAndAnnounce(hw);
    return hardware::BoardPtr(hw);
  };
  ::thraxel::testing::LogCapture log;

  auto result = rig.manager->CreateExternalBoard(std::vector<protocol::InputDefinitionPtr>(2),
                                                 std::vector<protocol::OutputDefinitionPtr>(1), "ext", "m", "s");

  // Nothing is added to the board, so after the 200 ms limit the message reports 0 of 3 inputs and
  // 0 of 1 output.
  EXPECT_EQ(result.Message(),
            "external_1: the external board's inputs and outputs were not all created within 200ms (0 of 3 inputs, "
            "0 of 1 outputs)");
  EXPECT_TRUE(log.Contains("Waiting for external inputs and outputs to be created"));
  // Without the hook, creation fails at once with no wait.
  rig.hardware->createExternal = nullptr;
  EXPECT_EQ(rig.manager->CreateExternalBoard({}, {}, "", "", "").Message(), "no external boards here");
}

TEST(ManagerTest, StateChangesReachWatchersAndTheSnapshot) {
  Rig rig;
  auto listener = rig.manager->WatchState();
  // A new watcher receives the current state without any change.
  auto initial = listener->Stream().ReceiveFor(kHang);
  ASSERT_TRUE(initial.has_value());

  rig.manager->SetDebug(true);

  // One change produces one more value.
  ASSERT_TRUE(listener->Stream().ReceiveFor(kHang).has_value());
  // The snapshot reflects the change as well.
  EXPECT_TRUE(rig.tests->system->Snapshot().debug());
}

}  // namespace
}  // namespace thraxel::core::testing
