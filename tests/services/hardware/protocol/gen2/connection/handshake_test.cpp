// Initialize against the emulated board: the identity it reports, and the
// boards the connection refuses.
#include <gtest/gtest.h>

#include "emulated_board.h"
#include "resources/scheduler.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "support/log_capture.h"

namespace thraxel::gen2 {
namespace {

using namespace std::chrono_literals;
using testing::EmulatedBoard;
using testing::FastOptions;
using testing::QuietBoard;

// With the protocol's own pauses: a board that is not streaming costs a full
// second of silence before it counts as stopped.
TEST(Gen2HandshakeTest, CleanHandshakeReportsTheBoardsIdentity) {
  ::thraxel::testing::LogCapture log;
  Gen2Options options;
  // No settle time, so Close returns at once.
  options.handler.closeSettleTime = 0ms;
  auto b = EmulatedBoard::Start(QuietBoard(), options);
  ASSERT_TRUE(b.protocol);
  EXPECT_EQ(b.protocol->Path(), b.path);
  // The handshake stays null until Initialize has run.
  EXPECT_EQ(b.protocol->Handshake(), nullptr);
  EXPECT_TRUE(b.protocol->SyncSupported());
  // Sync is needed only while a connection is up: false here, true after Initialize, false again
  // after Close.
  EXPECT_FALSE(b.protocol->SyncNeeded());

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.protocol->Initialize().ok());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);  // the board's start-up pause
  EXPECT_TRUE(log.Contains(b.path + ": PORT OPEN"));

  auto hs = b.protocol->Handshake();
  ASSERT_NE(hs, nullptr);
  // The identity comes from the board's parameters, read through the handshake record.
  EXPECT_EQ(hs->SerialNumber(), "00E40001");
  EXPECT_EQ(hs->DisplayName(), "Emulated gen2 board");
  EXPECT_EQ(hs->ModelNumber(), "EMU-G2");
  EXPECT_EQ(hs->FirmwareVersion(), "1.0.0");
  EXPECT_EQ(hs->ExpectedFirmwareVersion(), "1.0.0");
  EXPECT_TRUE(hs->InputGroups().empty());

  const auto inputs = hs->Inputs();
  // The emulated board reports seven inputs.
  ASSERT_EQ(inputs.size(), 7U);
  EXPECT_EQ(inputs[0]->ID(), protocol::InputID(1));
  EXPECT_EQ(inputs[0]->Type(), protocol::InputType::ForceFZ);
  EXPECT_EQ(inputs[0]->SystemRange(), (protocol::Range{-50, 50}));
  EXPECT_EQ(inputs[4]->Type(), protocol::InputType::RotationSpeed);
  EXPECT_EQ(inputs[4]->SystemRange(), (protocol::Range{0, 40000}));
  EXPECT_EQ(inputs[5]->Type(), protocol::InputType::OutputValueEscSignal);

  const auto outputs = hs->Outputs();
  ASSERT_EQ(outputs.size(), 2U);
  EXPECT_EQ(outputs[0]->ID(), protocol::OutputID(1));
  EXPECT_EQ(outputs[0]->InputID(), protocol::InputID(6));
  EXPECT_EQ(outputs[0]->Type(), protocol::OutputType::ESC);
  // The first output offers three protocols, with DShot300 as its third.
  ASSERT_EQ(outputs[0]->SupportedProtocols().size(), 3U);
  EXPECT_EQ(outputs[0]->SupportedProtocols()[2]->Type(), protocol::OutputProtocolType::Dshot300);
  EXPECT_EQ(outputs[1]->Type(), protocol::OutputType::Generic);

  // Each output runs its first protocol, inactive at that protocol's default.
  for (auto [id, value] : {std::pair{1, 1000.0F}, std::pair{2, 1500.0F}}) {
    // Output 1 runs at 1000 and output 2 at 1500, the defaults of their first protocols.
    auto out = b.protocol->Output(protocol::OutputID(id));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Protocol(), protocol::OutputProtocolType::StandardPwm50Hz);
    ASSERT_NE(out->Target(), nullptr);
    EXPECT_FALSE(out->Target()->Active());
    EXPECT_EQ(out->Target()->Value(), value);
    EXPECT_EQ(out->Target()->RateLimit(), 0);
  }
  // No output with ID 3 was reported, so the lookup gives null.
  EXPECT_EQ(b.protocol->Output(protocol::OutputID(3)), nullptr);
  EXPECT_TRUE(b.protocol->SyncNeeded());
  // Initialize alone does not start the stream, neither on the PC side nor on the board.
  EXPECT_FALSE(b.protocol->DataStreaming());
  EXPECT_FALSE(b.emu->BoardState().Streaming());

  b.protocol->Close();
  // Close drops the handshake, so the board's identity is gone.
  EXPECT_EQ(b.protocol->Handshake(), nullptr);
  EXPECT_FALSE(b.protocol->SyncNeeded());
  b.protocol->Close();  // again: nothing more happens
  // One closing line in total, so the second Close did not touch the port.
  EXPECT_EQ(log.Count(b.path + ": PORT CLOSED"), 1U);
}

TEST(Gen2HandshakeTest, BoardsThatAreRefused) {
  struct Case {
    const char* name;
    void (*configure)(emulator::BoardConfig&);
    const char* error;
    const char* logLine;
  };
  // Each case changes one setting of the quiet board and names the error Initialize must return
  // and a log line it must leave.
  const Case cases[] = {
      {"stuck in its bootloader", [](emulator::BoardConfig& c) { c.startIn = emulator::Program::kBootloader; },
       "device stuck in bootloader, cannot run handshake", "Got UPG ok"},
      {"silent",
       [](emulator::BoardConfig& c) {
         // The board never answers the general acknowledge command, so no answer ever comes back.
         c.faults.push_back({.command = msgGenCmdAck, .count = emulator::AnswerFault::kForever});
       },
       "device not responding", ""},
      {"no model number", [](emulator::BoardConfig& c) { c.modelNumber = ""; }, "unrecognised hardware",
       "Model number: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::thraxel::testing::LogCapture log;
    auto config = QuietBoard();
    c.configure(config);
    auto b = EmulatedBoard::Start(config);
    ASSERT_TRUE(b.protocol);
    (void)Scheduler::Shared();  // its threads live on
    // Counted after the scheduler exists, so that its threads are already part of the baseline.
    const std::size_t threads = testing::ThreadCount();
    EXPECT_EQ(b.protocol->Initialize().Message(), c.error);
    // Nothing of the refused connection keeps running.
    EXPECT_TRUE(testing::Eventually([&] { return testing::ThreadCount() == threads; }))
        << testing::ThreadCount() << " threads, " << threads << " before";
    EXPECT_TRUE(log.Contains(b.path + ": ERROR: " + c.error));
    EXPECT_TRUE(log.Contains(c.logLine));
    // The port was closed again; the stored handshake is unfinished.
    EXPECT_TRUE(log.Contains(b.path + ": PORT CLOSED"));
    // Unlike after Close, the refused connection keeps its unfinished handshake record.
    ASSERT_NE(b.protocol->Handshake(), nullptr);
    EXPECT_EQ(b.protocol->Output(protocol::OutputID(1)), nullptr);
    // No outputs and no sync: the refused board counts as not connected.
    EXPECT_FALSE(b.protocol->SyncNeeded());
  }
}

TEST(Gen2HandshakeTest, FirmwareUpdateRequiredKeepsThePortOpen) {
  ::thraxel::testing::LogCapture log;
  auto config = QuietBoard();
  // A firmware version that differs from the expected 1.0.0 makes the board need an update.
  config.firmware = {1, 0, 1};
  auto b = EmulatedBoard::Start(config);
  ASSERT_TRUE(b.protocol);
  EXPECT_EQ(b.protocol->Initialize().Message(), "firmware update required");
  // The handshake is still filled in, so the firmware and model can be shown to whoever updates
  // the board.
  auto hs = b.protocol->Handshake();
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->FirmwareVersion(), "1.0.1");
  EXPECT_EQ(hs->ExpectedFirmwareVersion(), "1.0.0");
  EXPECT_EQ(hs->ModelNumber(), "EMU-G2");
  EXPECT_FALSE(log.Contains("PORT CLOSED"));
  // The open port serves the next request without opening another.
  auto params = b.protocol->GetBoardParameters();
  ASSERT_TRUE(params.ok()) << params.Message();
  EXPECT_FALSE(log.Contains("No handler, or closed. Initialising a new one."));
  EXPECT_EQ(log.Count(": PORT OPEN"), 1U);
  // A second Initialize closes that port first.
  EXPECT_EQ(b.protocol->Initialize().Message(), "firmware update required");
  EXPECT_EQ(log.Count(": PORT CLOSED"), 1U);
}

TEST(Gen2HandshakeTest, OutputsWithoutInputOrProtocolAreLeftOut) {
  ::thraxel::testing::LogCapture log;
  auto config = QuietBoard();
  // Output 3 points at an input the board does not have.
  config.outputs.push_back({.id = 3, .type = 1, .input = 99, .protocols = {{1, 1000, 2000, 1, 1000, 0}}});
  // Output 4 offers no protocol at all.
  config.outputs.push_back({.id = 4, .type = 2, .input = 7, .protocols = {}});
  auto b = EmulatedBoard::Start(config);
  ASSERT_TRUE(b.protocol);
  // Leaving those two out does not fail the connection.
  ASSERT_TRUE(b.protocol->Initialize().ok());
  const auto outputs = b.protocol->Handshake()->Outputs();
  ASSERT_EQ(outputs.size(), 2U);
  EXPECT_EQ(outputs[0]->ID(), protocol::OutputID(1));
  EXPECT_EQ(outputs[1]->ID(), protocol::OutputID(2));
  EXPECT_EQ(b.protocol->Output(protocol::OutputID(3)), nullptr);
  EXPECT_EQ(b.protocol->Output(protocol::OutputID(4)), nullptr);
  EXPECT_TRUE(log.Contains("output 3 is corresponding to input 99, but this input does not exist"));
  EXPECT_TRUE(log.Contains("outputs must define at least one supported protocol"));
}

// The board reports a protocol change on an output the handshake left out
// (it shares a timer with output 1): connecting fails at the first protocol.
TEST(Gen2HandshakeTest, ProtocolUpdateOfAnUnknownOutputFailsTheConnection) {
  auto config = QuietBoard();
  config.outputs.push_back({.id = 3, .type = 1, .input = 99, .protocols = {{1, 1000, 2000, 1, 1000, 0}}});
  // Links output 1 to output 3, so a protocol change on 1 is reported for 3 too, which the
  // handshake has dropped.
  config.linkedOutputs = {{1, 3}};
  auto b = EmulatedBoard::Start(config);
  ASSERT_TRUE(b.protocol);
  EXPECT_EQ(b.protocol->Initialize().Message(),
            "firmware updated a protocol on an output that does not exist in the handshake");
}

}  // namespace
}  // namespace thraxel::gen2
