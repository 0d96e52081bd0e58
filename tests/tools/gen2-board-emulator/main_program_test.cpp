// The emulated board's main program, driven through the Core's gen2 handler
// over a real pseudo-terminal.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "rig.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace thraxel::emulator::testing {
namespace {

using namespace thraxel::gen2;
using thraxel::testing::kHangLimit;

// What the Core's handler reports (or logs, when nobody listens) for a refusal.
constexpr std::string_view kRefused = "received msgAppError with 1 length data";

// Packs two 32-bit values little-endian into one 8-byte body, `a` first and `b` second, which is
// the id-then-value layout of a set-parameter body. For example, 5000 (0x1388) gives the bytes
// 0x88, 0x13, 0, 0 followed by the four bytes of `b`.
std::vector<uint8_t> Le32Pair(uint32_t a, uint32_t b) {
  std::vector<uint8_t> v(8);
  for (int i = 0; i < 4; ++i) {
    v[i] = static_cast<uint8_t>(a >> (8 * i));
    v[4 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  return v;
}

// The board should answer each question the Core asks while connecting: bootloader or not,
// firmware version, parameters, inputs and outputs.
TEST(EmulatorMainProgram, AnswersTheHandshakeQuestions) {
  BoardConfig config = DefaultBoardConfig();
  config.pageSize = 16;  // every list takes several pages
  config.serialNumber = 0x00ABCDEF;
  config.modelNumber = "12345";
  Rig rig = Connect(config);

  // False means the main program is running and answering, not the bootloader.
  auto boot = rig.core->IsBootloader();
  ASSERT_TRUE(boot.ok()) << boot.Message();
  EXPECT_FALSE(*boot);

  rig.Send(msgGenCmdGetFirmwareVersion);
  auto version = rig.core->WaitAckFirmware();
  ASSERT_TRUE(version.ok()) << version.Message();
  EXPECT_EQ(*version, (std::array<uint8_t, 4>{2, 1, 0, 0}));

  // The frame count is read just before listing, so the difference at the end counts only the
  // frames this listing needed.
  const uint64_t framesBefore = rig.board->Stats().framesSent;
  auto params = rig.core->ListParameters();
  ASSERT_TRUE(params.ok()) << params.Message();
  EXPECT_EQ(*params, FactoryParameters(config));
  EXPECT_EQ(params->at(paramProductSerialNumber), 0x00ABCDEFU);
  EXPECT_EQ(params->at(paramModelStr), 0x34333231U);  // "1234"
  // The model string fills four characters per parameter, low byte first, so the fifth character
  // '5' (0x35) goes to the next id with zero padding.
  EXPECT_EQ(params->at(paramModelStr + 1), 0x00000035U);
  // Cutoffs of input 1 (-50 to 50) as float bits.
  EXPECT_EQ(std::bit_cast<float>(params->at(MaxParamId(config.inputs[0], 0))), 50.0F);
  EXPECT_EQ(std::bit_cast<float>(params->at(MinParamId(config.inputs[0], 0))), -50.0F);
  EXPECT_GT(rig.board->Stats().framesSent - framesBefore, 3U) << "the parameters came in several pages";

  auto inputs = rig.core->ListInputs();
  ASSERT_TRUE(inputs.ok()) << inputs.Message();
  ASSERT_EQ(inputs->size(), config.inputs.size());
  // Inputs come back in config order, and their cutoff parameter ids depend on both the input and
  // its index.
  for (std::size_t i = 0; i < inputs->size(); ++i) {
    EXPECT_EQ((*inputs)[i].InputID, config.inputs[i].id);
    EXPECT_EQ((*inputs)[i].SensorType, config.inputs[i].sensorType);
    EXPECT_EQ((*inputs)[i].CutoffMaxParamID, MaxParamId(config.inputs[i], i));
    EXPECT_EQ((*inputs)[i].CutoffMinParamID, MinParamId(config.inputs[i], i));
  }

  auto outputs = rig.core->ListOutputs();
  ASSERT_TRUE(outputs.ok()) << outputs.Message();
  ASSERT_EQ(outputs->size(), config.outputs.size());
  for (std::size_t i = 0; i < outputs->size(); ++i) {
    const OutputConfig& want = config.outputs[i];
    const decoder::OutputDefinition& got = (*outputs)[i];
    EXPECT_EQ(got.OutputID, want.id);
    EXPECT_EQ(got.OutputType, want.type);
    EXPECT_EQ(got.InputID, want.input);
    // This is an ASSERT so the inner loop never indexes past the protocols that were received.
    ASSERT_EQ(got.SupportedProtocols.size(), want.protocols.size());
    for (std::size_t p = 0; p < want.protocols.size(); ++p) {
      EXPECT_EQ(got.SupportedProtocols[p].ProtocolType, want.protocols[p].type);
      EXPECT_EQ(got.SupportedProtocols[p].Min, want.protocols[p].min);
      EXPECT_EQ(got.SupportedProtocols[p].Max, want.protocols[p].max);
      EXPECT_EQ(got.SupportedProtocols[p].Default, want.protocols[p].defaultValue);
      EXPECT_EQ(got.SupportedProtocols[p].MaxRateLimit, want.protocols[p].maxRateLimit);
    }
  }
}

TEST(EmulatorMainProgram, StoresSetsAndClearsParameters) {
  BoardConfig config = DefaultBoardConfig();
  config.clearParamsTime = 150ms;
  Rig rig = Connect(config);

  // Waiting for app-ok after each send ties each acknowledgement to its own command before the
  // store is listed.
  const auto body = Le32Pair(5000, 0xDEADBEEF);
  rig.Send(msgGenCmdSetParam, body);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  rig.Send(msgGenCmdSetParam, Le32Pair(paramModelStr, 0x00585858));  // "XXX"
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  auto params = rig.core->ListParameters();
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(params->at(5000), 0xDEADBEEFU);
  EXPECT_EQ(params->at(paramModelStr), 0x00585858U);

  // A body of the wrong size is refused and changes nothing.
  thraxel::testing::LogCapture log;
  const std::vector<uint8_t> shortBody = {1, 2, 3};
  rig.Send(msgGenCmdSetParam, shortBody);
  EXPECT_TRUE(log.WaitFor(kRefused));
  // Compared with the listing taken before the refused command, so any change would show.
  EXPECT_EQ(rig.board->BoardState().Parameters(), *params);

  // Clearing takes a while and restores the factory store.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.core->ClearParameters().ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(rig.board->BoardState().Parameters(), FactoryParameters(config));
}

TEST(EmulatorMainProgram, AcknowledgesCommandsAndReportsEvents) {
  BoardConfig config = DefaultBoardConfig();
  config.faultCodes = {3, 17};
  Rig rig = Connect(config);

  rig.Send(msgAppCmdHeartbeat);
  EXPECT_TRUE(rig.Take(rig.Boxes().ackHeartbeat).has_value());

  rig.Send(msgGetSystemFaults);
  auto faults = rig.Take(rig.Boxes().faults);
  ASSERT_TRUE(faults.has_value());
  EXPECT_EQ(*faults, (std::vector<int>{3, 17}));

  // Faults and the safety switch are announced when they change.
  rig.board->SetFaultCodes({});
  faults = rig.Take(rig.Boxes().faults);
  ASSERT_TRUE(faults.has_value());
  EXPECT_TRUE(faults->empty());
  // The expectations show that switch value 0 is reported as true and 1 as false.
  rig.board->SetSafetySwitch(0);
  EXPECT_EQ(rig.Take(rig.Boxes().receivedSafetySwitchEvent), std::optional<bool>(true));
  rig.board->SetSafetySwitch(1);
  EXPECT_EQ(rig.Take(rig.Boxes().receivedSafetySwitchEvent), std::optional<bool>(false));

  // Identify has no answer.
  rig.Send(msgAppAckFwIdentify);
  // The board counts the identify but sends no reply. The ack that follows is answered, so its
  // app-ok proves the identify was handled first.
  rig.Send(msgGenCmdAck);
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  EXPECT_EQ(rig.board->BoardState().IdentifyCount(), 1);
  // No further app-ok may arrive within 50 ms, so identify caused no hidden reply.
  EXPECT_FALSE(rig.Take(rig.Boxes().appOk, 50ms).has_value());

  // Commands the main program does not know are refused.
  thraxel::testing::LogCapture log;
  // The main program does not accept a get-parameter command.
  rig.Send(msgGenCmdGetParam);
  EXPECT_TRUE(log.WaitFor(kRefused));
}

TEST(EmulatorMainProgram, SetsProtocolsAndTargets) {
  BoardConfig config = DefaultBoardConfig();
  config.linkedOutputs = {{1, 2}};  // both run PWM 50 Hz from one timer
  Rig rig = Connect(config);

  // The ESC to DShot300: only the ESC supports it, so only it changes.
  const std::vector<uint8_t> dshot = {1, 8};
  rig.Send(msgAppCmdSetOutputProtocol, dshot);
  auto updated = rig.core->WaitProtocolsUpdated();
  ASSERT_TRUE(updated.ok()) << updated.Message();
  // The update lists only output 1, so the linked servo was left alone.
  EXPECT_EQ(*updated, (std::vector<decoder::ProtocolUpdate>{{1, 8}}));
  EXPECT_EQ(rig.board->BoardState().Output(1)->protocol, 8);

  // Back to PWM 50 Hz: the linked servo is listed too.
  const std::vector<uint8_t> pwm = {1, 1};
  rig.Send(msgAppCmdSetOutputProtocol, pwm);
  updated = rig.core->WaitProtocolsUpdated();
  ASSERT_TRUE(updated.ok()) << updated.Message();
  EXPECT_EQ(*updated, (std::vector<decoder::ProtocolUpdate>{{1, 1}, {2, 1}}));

  // A protocol the output does not support is refused.
  thraxel::testing::LogCapture log;
  // Output 2 does not support protocol 8, and it keeps protocol 1, which the previous step gave it
  // through the link.
  const std::vector<uint8_t> unsupported = {2, 8};
  rig.Send(msgAppCmdSetOutputProtocol, unsupported);
  EXPECT_TRUE(log.WaitFor(kRefused));
  EXPECT_EQ(rig.board->BoardState().Output(2)->protocol, 1);

  // A target above the range is held at the protocol's maximum.
  rig.Send(msgAppCmdSetOutputTarget, TargetBody(true, 1, 2500, 0));
  ASSERT_TRUE(rig.core->WaitAppOk().ok());
  auto esc = rig.board->BoardState().Output(1);
  EXPECT_TRUE(esc->active);
  EXPECT_EQ(esc->target, 2000.0F);

  // An unknown output is refused.
  rig.Send(msgAppCmdSetOutputTarget, TargetBody(true, 9, 1500, 0));
  // The same capture is still running, so waiting for two matches means this is a second refusal
  // after the one for the unsupported protocol.
  EXPECT_TRUE(log.WaitFor(kRefused, kHangLimit, 2));
}

TEST(EmulatorMainProgram, ResetRestartsTheBoardWhichIsDeafMeanwhile) {
  BoardConfig config = DefaultBoardConfig();
  config.restartTime = 200ms;
  Rig rig = Connect(config);
  // An active output before the reset lets the test show afterwards that the restart released it.
  rig.Send(msgAppCmdSetOutputTarget, TargetBody(true, 1, 1500, 0));
  ASSERT_TRUE(rig.core->WaitAppOk().ok());

  rig.Send(msgGenCmdRst);
  // The ack sent right after the reset goes unanswered while the board restarts, so WaitAppOk
  // fails.
  rig.Send(msgGenCmdAck);
  EXPECT_FALSE(rig.core->WaitAppOk().ok()) << "restarting";
  // After waiting the configured restart time, the board answers the handshake again.
  std::this_thread::sleep_for(200ms);
  auto boot = rig.core->IsBootloader();
  ASSERT_TRUE(boot.ok()) << boot.Message();
  EXPECT_FALSE(*boot);
  EXPECT_FALSE(rig.board->BoardState().Output(1)->active) << "a restart releases the outputs";
}

}  // namespace
}  // namespace thraxel::emulator::testing
