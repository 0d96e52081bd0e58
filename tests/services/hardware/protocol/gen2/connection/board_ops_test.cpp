// Parameters, reset and identify against the emulated board, connected or not.
#include <gtest/gtest.h>

#include <algorithm>

#include "emulated_board.h"
#include "support/log_capture.h"

namespace thraxel::gen2 {
namespace {

using namespace std::chrono_literals;
using testing::EmulatedBoard;
using testing::QuietBoard;

// Returns the data of the first parameter whose ID matches, or nullopt when none does, so a
// missing parameter makes the EXPECT_EQ below fail instead of dereferencing past the end.
std::optional<uint32_t> Find(const std::vector<protocol::BoardParameter>& list, uint32_t id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.ParameterID() == id; });
  if (it == list.end()) return std::nullopt;
  return it->Data();
}

TEST(Gen2BoardOpsTest, ParametersWhileClosed) {
  ::thraxel::testing::LogCapture log;
  auto b = EmulatedBoard::Start(QuietBoard());
  ASSERT_TRUE(b.protocol);

  // A port opened for the request only.
  auto params = b.protocol->GetBoardParameters();
  ASSERT_TRUE(params.ok()) << params.Message();
  EXPECT_EQ(Find(*params, 104), 0x00E40001U);
  EXPECT_EQ(params->size(), b.emu->BoardState().Parameters().size());
  // The closed protocol opens a handler just for this read and closes the port afterwards, so each
  // of the two log lines appears exactly once.
  EXPECT_EQ(log.Count("No handler, or closed. Initialising a new one."), 1U);
  EXPECT_EQ(log.Count(": PORT CLOSED"), 1U);

  // Setting one leaves the port open for the next request.
  ASSERT_TRUE(b.protocol->SetBoardParameter({5000, 42}).ok());
  EXPECT_EQ(b.emu->BoardState().Parameters().at(5000), 42U);
  params = b.protocol->GetBoardParameters();
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(Find(*params, 5000), 42U);
  // The set opened the second handler and left it open, so the second read reuses it: two
  // openings, still one close.
  EXPECT_EQ(log.Count("No handler, or closed. Initialising a new one."), 2U);
  EXPECT_EQ(log.Count(": PORT CLOSED"), 1U);

  // Clearing restores the board's factory store.
  ASSERT_TRUE(b.protocol->ClearBoardParameters().ok());
  EXPECT_FALSE(b.emu->BoardState().Parameters().contains(5000));
  EXPECT_TRUE(log.Contains("Clear parameters from firmware:"));

  // Initialize takes over from the port left open.
  ASSERT_TRUE(b.protocol->Initialize().ok());
  // Parameter 104 held 0x00E40001, and the handshake reports the same digits as the serial number
  // "00E40001".
  EXPECT_EQ(b.protocol->Handshake()->SerialNumber(), "00E40001");
}

TEST(Gen2BoardOpsTest, ClearingParametersOfAStreamingBoard) {
  auto b = EmulatedBoard::Start(QuietBoard());
  ASSERT_TRUE(b.protocol);
  ASSERT_TRUE(b.protocol->Initialize().ok());
  b.protocol->SyncAllDone();
  // Streaming starts on the board only after the protocol's start delay, so the test polls instead
  // of checking at once.
  ASSERT_TRUE(testing::Eventually([&] { return b.emu->BoardState().Streaming(); }));
  ASSERT_TRUE(b.protocol->SetBoardParameter({5000, 7}).ok());
  ASSERT_TRUE(b.protocol->ClearBoardParameters().ok());
  // Clearing stops the stream on both sides, the emulator's state and the protocol's flag.
  EXPECT_FALSE(b.emu->BoardState().Streaming());
  EXPECT_FALSE(b.protocol->DataStreaming());
  EXPECT_FALSE(b.emu->BoardState().Parameters().contains(5000));
}

TEST(Gen2BoardOpsTest, IdentifyAndReset) {
  ::thraxel::testing::LogCapture log;
  auto b = EmulatedBoard::Start(QuietBoard());
  ASSERT_TRUE(b.protocol);
  ASSERT_TRUE(b.protocol->Identify().ok());
  // The emulator counts the identify on its own thread, hence the polling.
  EXPECT_TRUE(testing::Eventually([&] { return b.emu->BoardState().IdentifyCount() == 1; }));
  EXPECT_TRUE(log.Contains("Identify the board"));

  ASSERT_TRUE(b.protocol->Initialize().ok());
  // Taken after Initialize so that only the restart caused by Reset is counted.
  const int restarts = b.emu->BoardState().RestartCount();
  ASSERT_TRUE(b.protocol->Reset().ok());
  EXPECT_EQ(b.emu->BoardState().RestartCount(), restarts + 1);
  EXPECT_TRUE(log.Contains("Resetting the board"));
  EXPECT_TRUE(log.Contains(b.path + ": reconnecting COM"));
  EXPECT_EQ(b.protocol->Handshake(), nullptr);  // closed
  // The emulator is deaf while restarting; connecting before restartTime has passed would fail.
  std::this_thread::sleep_for(b.emu->BoardState().Config().restartTime);
  ASSERT_TRUE(b.protocol->Initialize().ok());
}

TEST(Gen2BoardOpsTest, APortThatCannotBeOpened) {
  ::thraxel::testing::LogCapture log;
  auto p = NewGen2Protocol("/dev/thraxel-no-such-port", testing::FastOptions());
  const Status st = p->Initialize();
  ASSERT_FALSE(st.ok());
  // The failure is logged with the port path and the very message returned in the status.
  EXPECT_TRUE(log.Contains("/dev/thraxel-no-such-port: error while initializing handler: " + st.Message()));
  EXPECT_FALSE(p->GetBoardParameters().ok());
  EXPECT_FALSE(p->Reset().ok());
  EXPECT_FALSE(p->Identify().ok());
  EXPECT_FALSE(p->FlashFirmware(std::nullopt).ok());
  // Close must also cope with a protocol whose port never opened.
  p->Close();
}

}  // namespace
}  // namespace thraxel::gen2
