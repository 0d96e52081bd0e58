// Core outputs as a core board makes them, over a hardware board the test steers.
#include <gtest/gtest.h>

#include "fake_board.h"
#include "io_fixture.h"
#include "managers/core/io/board.h"
#include "support/log_capture.h"

namespace thraxel::core {
namespace {

using namespace std::chrono_literals;
using protocol::OutputProtocolType;
using testing::Eventually;
using testing::FakeBoard;

// Serves as the hardware path, which shows up in not-ready errors, and as the board half of the
// config key that saved output settings are read under.
constexpr const char* kOutputsBoardPath = "simulated_7";
const protocol::OutputID kEsc(1);

// One ESC output linked to input 6 with two protocols; FakeBoard starts each output on the first
// protocol listed, so this output begins on StandardPwm50Hz.
protocol::HandshakePtr EscHandshake() {
  protocol::HandshakeFields f;
  f.serialNumber = "E40001";
  f.inputs = {protocol::NewInputDefinition(protocol::InputID(1), resources::InputType::ForceFZ, -50, 50),
              protocol::NewInputDefinition(protocol::InputID(6), resources::InputType::OutputValueEscSignal, 0, 2500)};
  f.outputs = {protocol::NewOutputDefinition(
      kEsc, protocol::InputID(6), protocol::OutputType::ESC,
      {protocol::NewOutputProtocolDefinition(OutputProtocolType::StandardPwm50Hz, 800, 2200, 1, 1000),
       protocol::NewOutputProtocolDefinition(OutputProtocolType::Dshot300, 0, 2047, 1, 0)})};
  return protocol::NewHandshake(std::move(f));
}

class BoardOutputTest : public ::testing::Test {
 protected:
  // The hardware is ready before the core board exists, and outputs appear asynchronously, so
  // SetUp polls until output kEsc is there.
  void SetUp() override {
    hardware_ = std::make_shared<FakeBoard>(kOutputsBoardPath, EscHandshake());
    hardware_->SetReady(true);
    board_ = NewBoard(hardware_, services_.Collaborators());
    ASSERT_TRUE(Eventually([&] { return board_->Output(kEsc) != nullptr; }));
    output_ = board_->Output(kEsc);
  }
  void TearDown() override {
    output_.reset();
    board_.reset();
    testing::SettleWorker();
  }

  // Declared before services_ because services_ is built from its path and members are initialized
  // in declaration order.
  testing::TempFolder folder_;
  testing::Services services_{folder_.Path()};
  std::shared_ptr<FakeBoard> hardware_;
  BoardPtr board_;
  OutputPtr output_;
};

TEST_F(BoardOutputTest, StandardPwmGetsTheUsualRangeAndAnActiveCutoffAtTheDefault) {
  EXPECT_EQ(output_->Protocol(), OutputProtocolType::StandardPwm50Hz);
  EXPECT_EQ(output_->UserMin(), 1000);
  EXPECT_EQ(output_->UserMax(), 2000);
  auto cutoff = output_->Cutoff();
  ASSERT_NE(cutoff, nullptr);
  EXPECT_TRUE(cutoff->Active());
  EXPECT_EQ(cutoff->Value(), 1000);
  EXPECT_EQ(cutoff->RateLimit(), 0);
  EXPECT_EQ(output_->LinkedInput()->ID().InputID, protocol::InputID(6));
  EXPECT_FALSE(output_->Activated());
}

// No refused call may send a target or ask for the sequence to be cleared, which is checked once
// at the end for all of them.
TEST_F(BoardOutputTest, RefusedTargetsLeaveTheBoardAlone) {
  struct Case {
    bool active;
    float value, rateLimit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {true, 2100, 0, "target value must be less then or equal to user max"},
      {true, 950, 0, "target value must be greater or equal to user min"},
      {true, 1500, -1, "target rate limit must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(output_->SetOutputTarget(c.active, c.value, c.rateLimit).Message(), c.message);
  }
  // A protocol the output does not know.
  hardware_->BoardOutput(kEsc)->Set(OutputProtocolType::Oneshot42);
  // Oneshot42 is not among the output's protocols, so the hardware now reports a protocol the
  // output has no definition for.
  EXPECT_EQ(output_->SetOutputTarget(true, 1500, 0).Message(),
            "hardware protocol implementation must assign a default output protocol for each output upon handshaking");
  EXPECT_TRUE(hardware_->SentTargets().empty());
  EXPECT_EQ(services_.changes->clearRequests.load(), 0);
}

// Each accepted target goes to the hardware and adds one clear request, so the count goes to 1,
// then 2.
TEST_F(BoardOutputTest, AcceptedTargetReachesTheBoardThenClearsTheSequence) {
  ASSERT_TRUE(output_->SetOutputTarget(true, 1500, 0).ok());  // rate limit 0 is no limit
  auto sent = hardware_->SentTargets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]->Active());
  EXPECT_EQ(sent[0]->Value(), 1500);
  EXPECT_EQ(sent[0]->OutputID(), kEsc);
  EXPECT_EQ(services_.changes->clearRequests.load(), 1);
  EXPECT_TRUE(output_->Activated());
  ASSERT_TRUE(output_->SetOutputTarget(true, 2000, 250).ok());
  EXPECT_EQ(services_.changes->clearRequests.load(), 2);
}

// The hardware's not-ready error comes back unchanged, no clear is requested and the target stays
// inactive.
TEST_F(BoardOutputTest, TargetOnABoardThatIsNotReadyGetsTheBoardsError) {
  hardware_->SetReady(false);
  EXPECT_EQ(output_->SetOutputTarget(true, 1500, 0).Message(),
            std::string(kOutputsBoardPath) + ": cannot SetOutputTarget because there is no protocol set.");
  EXPECT_EQ(services_.changes->clearRequests.load(), 0);
  EXPECT_FALSE(output_->Target()->Active());
}

// The output must be inactive before its cutoff can change. The inactive target at 1000 does that,
// and SetCutoff then also becomes the target, value and rate limit included. The new cutoff is
// saved under the board path and output number 1.
TEST_F(BoardOutputTest, CutoffIsRefusedOnAnActiveOutputAndMovesAnInactiveOne) {
  ASSERT_TRUE(output_->SetOutputTarget(true, 1500, 0).ok());
  EXPECT_EQ(output_->SetCutoff(false, 1100, 0).Message(), "cannot set cutoff target on an active output");
  EXPECT_EQ(output_->Cutoff()->Value(), 1000);

  ASSERT_TRUE(output_->SetOutputTarget(false, 1000, 0).ok());
  ASSERT_TRUE(output_->SetCutoff(false, 1100, 5).ok());
  auto target = output_->Target();
  EXPECT_FALSE(target->Active());
  EXPECT_EQ(target->Value(), 1100);
  EXPECT_EQ(target->RateLimit(), 5);
  EXPECT_FALSE(output_->Cutoff()->Active());
  EXPECT_EQ(output_->Cutoff()->Value(), 1100);
  auto saved = services_.config->OutputConfig(config::OutputID{kOutputsBoardPath, 1});
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->CutoffTargetActive());
  EXPECT_EQ(saved->CutoffTargetValue(), 1100);
  EXPECT_EQ(saved->RateLimit(), 5);
  // A cutoff outside the user range is refused by the validation.
  EXPECT_EQ(output_->SetCutoff(true, 2100, 0).Message(), "cutoff value must be less then or equal to user max");
}

// A minimum of 1100 would leave the cutoff at 1000 below it, so it is refused and the minimum
// stays; a range that still holds 1000 is accepted and saved.
TEST_F(BoardOutputTest, UserRangeIsValidatedAgainstTheCutoffAndSaved) {
  EXPECT_EQ(output_->SetUserRange(1100, 2000).Message(), "cutoff value must be greater or equal to user min");
  EXPECT_EQ(output_->UserMin(), 1000);
  ASSERT_TRUE(output_->SetUserRange(900, 1800).ok());
  auto saved = services_.config->OutputConfig(config::OutputID{kOutputsBoardPath, 1});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->UserMin(), 900);
  EXPECT_EQ(saved->UserMax(), 1800);
  EXPECT_EQ(saved->Protocol(), 1);
}

// The protocol change asks for one clear. The range becomes 0 to 2047 and the cutoff 0
// asynchronously, and so does the saved protocol, stored as the enum's integer.
TEST_F(BoardOutputTest, NewProtocolBringsItsRangeAndCutoff) {
  ASSERT_TRUE(output_->SetOutputProtocol(OutputProtocolType::Dshot300).ok());
  EXPECT_EQ(services_.changes->clearRequests.load(), 1);
  ASSERT_TRUE(Eventually([&] { return output_->UserMax() == 2047; }));
  EXPECT_EQ(output_->UserMin(), 0);
  EXPECT_EQ(output_->Cutoff()->Value(), 0);
  ASSERT_TRUE(Eventually([&] {
    auto saved = services_.config->OutputConfig(config::OutputID{kOutputsBoardPath, 1});
    return saved && saved->Protocol() == static_cast<int32_t>(OutputProtocolType::Dshot300);
  }));
}

}  // namespace
}  // namespace thraxel::core
