// The core board following its hardware board: inputs and outputs made when it
// becomes ready, closed and dropped when it stops, reports to the snapshot,
// the manager and the powertrains.
#include "managers/core/io/board.h"

#include <gtest/gtest.h>

#include "fake_board.h"
#include "io_fixture.h"
#include "services/recording/system_snapshot.h"
#include "support/log_capture.h"

namespace thraxel::core {
namespace {

using namespace std::chrono_literals;
using protocol::OutputProtocolType;
using resources::InputType;
using testing::Eventually;
using testing::FakeBoard;

constexpr const char* kBoardPath = "simulated_3";

// An ESC output `number` linked to input `input`, offering only StandardPwm50Hz.
protocol::OutputDefinitionPtr Pwm(int number, int input) {
  return protocol::NewOutputDefinition(
      protocol::OutputID(number), protocol::InputID(input), protocol::OutputType::ESC,
      {protocol::NewOutputProtocolDefinition(OutputProtocolType::StandardPwm50Hz, 1000, 2000, 1, 1000)});
}

// Inputs 1, 2 and 6 in that order; an output naming any other input, such as 9, refers to an input
// that does not exist.
protocol::HandshakePtr Handshake(std::vector<protocol::OutputDefinitionPtr> outputs) {
  protocol::HandshakeFields f;
  f.serialNumber = "E40003";
  f.firmwareVersion = "1.2.3";
  f.inputs = {protocol::NewInputDefinition(protocol::InputID(1), InputType::ForceFZ, -50, 50),
              protocol::NewInputDefinition(protocol::InputID(2), InputType::VoltageHVInput, 0, 60),
              protocol::NewInputDefinition(protocol::InputID(6), InputType::OutputValueEscSignal, 0, 2500)};
  f.outputs = std::move(outputs);
  return protocol::NewHandshake(std::move(f));
}

class BoardTest : public ::testing::Test {
 protected:
  // A failed test must not leave the reports held.
  void TearDown() override {
    services_.changes->Release();
    board_.reset();
    testing::SettleWorker();
  }

  // The hardware starts not ready, so no inputs or outputs exist until the test calls
  // SetReady(true).
  void Start(std::vector<protocol::OutputDefinitionPtr> outputs) {
    hardware_ = std::make_shared<FakeBoard>(kBoardPath, Handshake(std::move(outputs)));
    board_ = NewBoard(hardware_, services_.Collaborators());
  }
  // Takes a fresh snapshot on each call, so it can be polled with Eventually, and matches on both
  // the user signal id and the closed flag.
  bool HasSnapshotInput(resources::SignalID signal, bool closed) {
    const ::benchmark::System snapshot = services_.tests->System()->Snapshot();
    for (const auto& in : snapshot.inputs()) {
      if (in.signal_id() == signal && in.closed() == closed) return true;
    }
    return false;
  }

  testing::TempFolder folder_;
  testing::Services services_{folder_.Path()};
  std::shared_ptr<FakeBoard> hardware_;
  BoardPtr board_;
};

TEST_F(BoardTest, ReadyBoardGetsItsInputsAndOutputsAndLosesThemWhenItStops) {
  thraxel::testing::LogCapture log;
  Start({Pwm(1, 6)});
  // The core board reports an update even before the hardware is ready, yet holds no inputs.
  ASSERT_TRUE(log.WaitFor(std::string(kBoardPath) + " core board updated", 10s));
  EXPECT_TRUE(board_->Inputs().empty());

  hardware_->SetReady(true);
  ASSERT_TRUE(Eventually([&] { return board_->Outputs().size() == 1; }));
  EXPECT_TRUE(board_->Ready());
  EXPECT_TRUE(log.Contains(std::string("Board ") + kBoardPath + ": creating IOs"));
  auto inputs = board_->Inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0]->ID().InputID, protocol::InputID(1));
  EXPECT_EQ(inputs[2]->ID().InputID, protocol::InputID(6));
  // Three inputs and one output were handed to the powertrains, as counted by the fake services.
  EXPECT_EQ(services_.powertrains->inputs.load(), 3);
  EXPECT_EQ(services_.powertrains->outputs.load(), 1);
  auto created = services_.transformations->Created();
  ASSERT_EQ(created.size(), 3u);
  // One transformation per input, in input order, each tied to that input's raw signal.
  EXPECT_EQ(created[0].second, inputs[0]->RawSignal()->ID());
  // Every input and the output are reported to the manager and the snapshot.
  ASSERT_TRUE(Eventually([&] { return services_.changes->inputs >= 3 && services_.changes->outputs >= 1; }));
  ASSERT_TRUE(Eventually([&] { return HasSnapshotInput(inputs[0]->UserSignal()->ID(), false); }));
  auto snapshot = services_.tests->System()->Snapshot();
  ASSERT_EQ(snapshot.boards_size(), 1);
  EXPECT_TRUE(snapshot.boards(0).ready());
  EXPECT_EQ(snapshot.boards(0).serial_number(), "E40003");

  // Kept so the output can be checked as closed after the board drops it.
  auto output = board_->Output(protocol::OutputID(1));
  hardware_->SetReady(false);
  ASSERT_TRUE(Eventually([&] { return !board_->Ready(); }));
  EXPECT_TRUE(board_->Inputs().empty());
  EXPECT_TRUE(board_->Outputs().empty());
  EXPECT_TRUE(inputs[0]->IsClosed());
  EXPECT_TRUE(inputs[0]->RawSignal()->IsClosed());
  EXPECT_TRUE(output->IsClosed());
  EXPECT_TRUE(board_->ActivatedOutputs().empty());
  // The snapshot keeps the closed input.
  ASSERT_TRUE(Eventually([&] { return HasSnapshotInput(inputs[0]->UserSignal()->ID(), true); }));

  // Back again: new signals.
  hardware_->SetReady(true);
  ASSERT_TRUE(Eventually([&] { return board_->Outputs().size() == 1; }));
  // New raw signal ids show the inputs were rebuilt, not reused.
  EXPECT_NE(board_->Inputs()[0]->RawSignal()->ID(), inputs[0]->RawSignal()->ID());
}

// Output 2 names input 9, which the handshake lacks. All three inputs are kept and output 1
// exists. Output 3 is never made even though its input 6 exists, so output creation stops at the
// first missing input.
TEST_F(BoardTest, OutputNamingAMissingInputStopsTheOutputsButKeepsTheInputs) {
  thraxel::testing::LogCapture log;
  Start({Pwm(1, 6), Pwm(2, 9), Pwm(3, 6)});
  hardware_->SetReady(true);
  ASSERT_TRUE(log.WaitFor("Input {simulated_3 9} not found for output {2 simulated_3}", 10s));
  EXPECT_EQ(board_->Inputs().size(), 3u);
  auto outputs = board_->Outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0]->ID().OutputID, protocol::OutputID(1));
}

TEST_F(BoardTest, ActivatedOutputsAreThoseDrivenAwayFromTheirCutoff) {
  Start({Pwm(1, 6), Pwm(2, 6)});
  hardware_->SetReady(true);
  ASSERT_TRUE(Eventually([&] { return board_->Outputs().size() == 2; }));
  EXPECT_TRUE(board_->ActivatedOutputs().empty());
  ASSERT_TRUE(board_->Output(protocol::OutputID(2))->SetOutputTarget(true, 1400, 0).ok());
  // Target 1000 equals the cutoff value, so output 1 is driven yet not counted as activated.
  ASSERT_TRUE(board_->Output(protocol::OutputID(1))->SetOutputTarget(true, 1000, 0).ok());  // at its cutoff
  auto activated = board_->ActivatedOutputs();
  ASSERT_EQ(activated.size(), 1u);
  EXPECT_EQ(activated[0]->ID().OutputID, protocol::OutputID(2));
}

// Reconnect swaps the handshake and drops the sinks without changing readiness. The core board
// must notice, close the old input and register a sink for the new one.
TEST_F(BoardTest, BoardThatCameBackBetweenTwoLooksGetsNewInputs) {
  Start({Pwm(1, 6)});
  hardware_->SetReady(true);
  ASSERT_TRUE(Eventually([&] { return board_->Outputs().size() == 1; }));
  auto before = board_->Input(protocol::InputID(1));

  hardware_->Reconnect(Handshake({Pwm(1, 6)}));
  ASSERT_TRUE(Eventually([&] {
    auto now = board_->Input(protocol::InputID(1));
    return now && now != before && board_->Outputs().size() == 1;
  }));
  EXPECT_TRUE(before->IsClosed());
  // The new connection delivers to the new input.
  auto after = board_->Input(protocol::InputID(1));
  // A sample reaches a sink only if the new input registered one, so a latest value on its raw
  // signal shows the link.
  hardware_->Write(protocol::InputID(1), resources::TimePoint(std::chrono::seconds(1'700'000'000)), 4);
  EXPECT_TRUE(Eventually([&] { return after->RawSignal()->Latest().has_value(); }));
}

TEST_F(BoardTest, SlowChangeSinkNeverHoldsUpTheSamples) {
  // With the change sink blocked, reports wait while the 100 samples are written. The user signal
  // must still reach the last value, 100, and the held output report arrives after Release.
  services_.changes->Block();
  Start({Pwm(1, 6)});
  hardware_->SetReady(true);
  ASSERT_TRUE(Eventually([&] { return services_.changes->Holding(); }));
  // The reports wait; samples still go from the board through the processor.
  ASSERT_TRUE(Eventually([&] { return board_->Input(protocol::InputID(1)) != nullptr; }));
  auto input = board_->Input(protocol::InputID(1));
  const auto base = resources::TimePoint(std::chrono::seconds(1'700'000'000));
  for (int i = 1; i <= 100; ++i) {
    hardware_->Write(protocol::InputID(1), base + std::chrono::milliseconds(i), static_cast<float>(i));
  }
  EXPECT_TRUE(Eventually([&] {
    auto latest = input->UserSignal()->Latest();
    return latest && latest->Value() == 100;
  }));
  services_.changes->Release();
  EXPECT_TRUE(Eventually([&] { return services_.changes->outputs >= 1; }));
}

}  // namespace
}  // namespace thraxel::core
