/*
 * Tests Dispatcher, which turns a frame's code and body into a value in one of the Mailboxes, a
 * log line, or an Error passed to its report callback. The fixture records the reported messages
 * as strings and captures the log. Mailboxes are emptied only when a test takes from them, so a
 * single-capacity mailbox is full after one message. Paged lists are collected across Normal pages
 * and decoded once, on the Last page.
 */
#include "services/hardware/protocol/gen2/link/dispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "services/hardware/protocol/gen2/link/frame.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "support/log_capture.h"

namespace thraxel::gen2 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

class DispatcherTest : public ::testing::Test {
 protected:
  void Dispatch(uint16_t code, const Bytes& body = {}) { dispatcher_.Dispatch(code, body); }

  testing::LogCapture log_;
  Mailboxes boxes_;
  std::vector<std::string> reported_;
  // The name prefixes the dispatcher's log lines, as in "/dev/ttyTEST: received Sync Fail"; the
  // 30ms is the wait the sensor data test depends on when the queue is full.
  Dispatcher dispatcher_{"/dev/ttyTEST", boxes_, [this](Error e) { reported_.push_back(e.Message()); }, 30ms};
};

// Every single-capacity mailbox: what fills it, and the line when it is full.
TEST_F(DispatcherTest, FullMailboxesDropWithTheirLine) {
  struct Case {
    uint16_t code;
    Bytes body;
    const char* line;
    std::function<std::size_t()> size;
  };
  // Each body is the smallest the dispatcher accepts for its code: one byte for the safety switch,
  // three for the firmware version, and a zero count for the lists.
  const std::vector<Case> cases = {
      {msgUpgOk, {}, "Cannot write to upgOk channel", [&] { return boxes_.upgOk.Size(); }},
      {msgAppOk, {}, "Cannot write to appOk channel", [&] { return boxes_.appOk.Size(); }},
      {msgAppAckHeartbeat, {}, "Cannot write to ackHeartbeat channel", [&] { return boxes_.ackHeartbeat.Size(); }},
      {msgUpgError, {}, "Cannot write to upgError channel", [&] { return boxes_.upgError.Size(); }},
      {msgAppErrorSyncSuccess, {}, "Cannot write to sync success channel", [&] { return boxes_.syncSuccess.Size(); }},
      {msgAppErrorSyncFail, {}, "Cannot write to sync fail channel", [&] { return boxes_.syncFailed.Size(); }},
      {msgAppAckSafetySwitchChange,
       {0},
       "Cannot write to receivedSafetySwitchEvent channel",
       [&] { return boxes_.receivedSafetySwitchEvent.Size(); }},
      {msgAppAckFwVersion,
       {1, 0, 0},
       "Cannot write to ackFirmwareVersion channel",
       [&] { return boxes_.ackFirmwareVersion.Size(); }},
      {msgSystemFaults, {}, "Cannot write to faults channel", [&] { return boxes_.faults.Size(); }},
      {msgFwGenParamsLast,
       {0, 0},
       "Cannot write to receivedParameters channel",
       [&] { return boxes_.receivedParameters.Size(); }},
      {msgAppInputsLast,
       {0, 0},
       "Cannot write to receivedInputDefinitions channel",
       [&] { return boxes_.receivedInputDefinitions.Size(); }},
      {msgAppOutputsLast,
       {0, 0},
       "Cannot write to receivedOutputDefinitions channel",
       [&] { return boxes_.receivedOutputDefinitions.Size(); }},
      {msgAppAckProtocolsUpdated,
       {0},
       "Cannot write to receivedProtocolsUpdated channel",
       [&] { return boxes_.receivedProtocolsUpdated.Size(); }},
  };
  // Every case uses its own mailbox. The first dispatch fills it without a line, and the second
  // finds it full, is dropped and logs the line once; the size is 1 both times.
  for (const auto& c : cases) {
    Dispatch(c.code, c.body);
    EXPECT_EQ(c.size(), 1u) << c.line;
    EXPECT_EQ(log_.Count(c.line), 0u);
    Dispatch(c.code, c.body);
    EXPECT_EQ(c.size(), 1u) << c.line;
    EXPECT_EQ(log_.Count(c.line), 1u) << c.line;
  }
  // A full mailbox is logged, never reported.
  EXPECT_TRUE(reported_.empty());
}

TEST_F(DispatcherTest, FirmwareVersion) {
  Dispatch(msgUpgAckFwVersion, {1, 2, 3});
  // The stored array is a leading source byte, 1 for the upgrade code and 2 for the application
  // code, followed by the three body bytes.
  EXPECT_EQ(boxes_.ackFirmwareVersion.TryTake(), (std::array<uint8_t, 4>{1, 1, 2, 3}));
  Dispatch(msgAppAckFwVersion, {1, 0, 0});
  EXPECT_EQ(boxes_.ackFirmwareVersion.TryTake(), (std::array<uint8_t, 4>{2, 1, 0, 0}));
  EXPECT_TRUE(reported_.empty());

  // A four-byte body is cut to its first three bytes: {4, 5, 6, 7} arrives as {2, 4, 5, 6}.
  Dispatch(msgAppAckFwVersion, {4, 5, 6, 7});  // reported_, still delivered
  EXPECT_EQ(boxes_.ackFirmwareVersion.TryTake(), (std::array<uint8_t, 4>{2, 4, 5, 6}));
  Dispatch(msgAppAckFwVersion, {4, 5});  // reported_, nothing delivered
  EXPECT_EQ(boxes_.ackFirmwareVersion.TryTake(), std::nullopt);
  EXPECT_EQ(reported_, std::vector<std::string>(2, "firmware version is expected to be 3 bytes"));
}

TEST_F(DispatcherTest, FaultsSafetySwitchAndLogLines) {
  // Each body byte becomes one int fault code. The log line appears only for a non-empty body, as
  // the count of 1 after the empty dispatch shows.
  Dispatch(msgSystemFaults, {3, 17});
  EXPECT_EQ(log_.Count("/dev/ttyTEST: hardware fault codes: [3 17]"), 1u);
  EXPECT_EQ(boxes_.faults.TryTake(), (std::vector<int>{3, 17}));
  Dispatch(msgSystemFaults, {});
  EXPECT_EQ(boxes_.faults.TryTake(), std::vector<int>{});
  EXPECT_EQ(log_.Count("hardware fault codes"), 1u);

  // Byte 0 maps to true and a nonzero byte, here 2, to false; an empty body delivers nothing and
  // is not reported.
  Dispatch(msgAppAckSafetySwitchChange, {0});
  EXPECT_EQ(boxes_.receivedSafetySwitchEvent.TryTake(), true);
  Dispatch(msgAppAckSafetySwitchChange, {2});
  EXPECT_EQ(boxes_.receivedSafetySwitchEvent.TryTake(), false);
  Dispatch(msgAppAckSafetySwitchChange, {});
  EXPECT_EQ(boxes_.receivedSafetySwitchEvent.Size(), 0u);

  Dispatch(msgUpgError, {9, 9});
  // The line gives the body length, here 2.
  EXPECT_EQ(log_.Count("Received UPG Error with 2 length data"), 1u);
  Dispatch(msgAppErrorSyncFail);
  EXPECT_EQ(log_.Count("/dev/ttyTEST: received Sync Fail"), 1u);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(DispatcherTest, ReportedMessages) {
  Dispatch(msgUpgErrorMsgChks);
  Dispatch(msgAppError, {1, 2, 3});
  // Unknown codes are reported in hex without leading zeros, with the body bytes run together
  // after 0x; an empty body leaves just "0x".
  Dispatch(0x0E01, {0xAB, 0x0C});
  Dispatch(msgAppCmdHeartbeat);  // a command of the PC's, never answered by a board
  EXPECT_EQ(reported_, (std::vector<std::string>{
                           "the checksum in the message is not correct. The packet is corrupted",
                           "received msgAppError with 3 length data",
                           "received unimplemented mspCode: 0xE01 with data 0xAB0C",
                           "received unimplemented mspCode: 0x801 with data 0x",
                       }));
}

TEST_F(DispatcherTest, SensorDataQueueAndSlowConsumer) {
  // The body is four ignored bytes, 1 group, 1 value, an 8-byte little-endian timestamp of 1,
  // value id 4, and the bytes 00 00 80 3F for 1.0f.
  const Bytes body = {0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0x80, 0x3F};
  Dispatch(msgAppMsgSensorData, body);
  auto groups = boxes_.receivedSensorData.TryTake();
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(*groups, (std::vector<decoder::SensorDataGroup>{{1, {{4, 1.0f}}}}));

  // The first message has been taken, so this loop fills the queue exactly to capacity with no
  // reports.
  for (std::size_t i = 0; i < kSensorDataQueueCapacity; ++i) Dispatch(msgAppMsgSensorData, body);
  EXPECT_TRUE(reported_.empty());
  Dispatch(msgAppMsgSensorData, body);  // no room within the wait: dropped, reported_
  EXPECT_EQ(reported_,
            std::vector<std::string>{"sensor data could not be processed, could be a slow PC or HDD access"});
  // The dropped message leaves exactly capacity entries queued.
  EXPECT_EQ(boxes_.receivedSensorData.Size(), kSensorDataQueueCapacity);
}

TEST_F(DispatcherTest, PagedListsAreDecodedOnceFromTheirConcatenation) {
  // Parameters over three pages: count 2, then two entries split across pages.
  Dispatch(msgFwGenParamsNormal, {2, 0, 104, 0, 0});
  Dispatch(msgFwGenParamsNormal, {0, 0xEF, 0xCD, 0xAB, 0x00, 7, 0});
  // Joined, the pages read count 2 followed by the pairs 104, 0x00ABCDEF and 7, 1, which is 2 + 16
  // = 18 bytes, decoded once here.
  Dispatch(msgFwGenParamsLast, {0, 0, 1, 0, 0, 0});
  // Parameters arrive as a map from id to value, which is why duplicate ids collapse to one entry.
  EXPECT_EQ(boxes_.receivedParameters.TryTake(), (std::map<uint32_t, uint32_t>{{104, 0x00ABCDEF}, {7, 1}}));

  // A later entry with the same ID wins.
  Dispatch(msgFwGenParamsLast, {2, 0, 5, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0});
  EXPECT_EQ(boxes_.receivedParameters.TryTake(), (std::map<uint32_t, uint32_t>{{5, 2}}));

  // Inputs and outputs.
  Dispatch(msgAppInputsNormal, {1, 0, 5, 2});
  // Joined with the first page this gives count 1, bytes 5 and 2, then 44 + 256 = 300 and 45 + 256
  // = 301.
  Dispatch(msgAppInputsLast, {44, 1, 0, 0, 45, 1, 0, 0});
  EXPECT_EQ(boxes_.receivedInputDefinitions.TryTake(), (std::vector<decoder::InputDefinition>{{5, 2, 300, 301}}));
  Dispatch(msgAppOutputsNormal, {1, 0, 1, 3});
  // Joined, the pages give count 1, bytes 1, 3 and 4, and a protocol count of 0, so the output has
  // no protocols.
  Dispatch(msgAppOutputsLast, {4, 0});
  auto outputs = boxes_.receivedOutputDefinitions.TryTake();
  ASSERT_TRUE(outputs.has_value());
  EXPECT_EQ(*outputs, (std::vector<decoder::OutputDefinition>{{1, 3, 4, {}}}));
}

TEST_F(DispatcherTest, AnotherMessageBetweenPagesDiscardsThePagesSoFar) {
  // Page one announces 2 entries; after the interruption only the last page
  // counts, and it is a complete list of its own.
  Dispatch(msgFwGenParamsNormal, {2, 0, 1, 0, 0, 0, 1, 0, 0, 0});
  // Any other code between pages discards the pages collected so far, and the Last page is then
  // decoded alone.
  Dispatch(msgAppOk);
  Dispatch(msgFwGenParamsLast, {1, 0, 9, 0, 0, 0, 8, 0, 0, 0});
  EXPECT_EQ(boxes_.receivedParameters.TryTake(), (std::map<uint32_t, uint32_t>{{9, 8}}));

  Dispatch(msgAppInputsNormal, {1, 0});
  Dispatch(msgAppOutputsNormal, {0});  // other lists interrupt as well
  Dispatch(msgAppInputsLast, {1, 0, 5, 2, 44, 1, 0, 0, 45, 1, 0, 0});
  EXPECT_EQ(boxes_.receivedInputDefinitions.TryTake(), (std::vector<decoder::InputDefinition>{{5, 2, 300, 301}}));

  // A list that does not decode arrives empty, with the decoder's line.
  Dispatch(msgAppOutputsNormal, {1, 0});
  Dispatch(msgAppInputsNormal, {});
  // Read alone, its first two bytes give the count 1 + 3 * 256 = 769, which four bytes cannot
  // hold.
  Dispatch(msgAppOutputsLast, {1, 3, 4, 0});
  EXPECT_EQ(boxes_.receivedOutputDefinitions.TryTake(), std::vector<decoder::OutputDefinition>{});
  EXPECT_EQ(log_.Count("Could not decode output definitions list"), 1u);
}

TEST_F(DispatcherTest, ListThatNeverEndsIsDiscardedInsteadOfFillingMemory) {
  const Bytes page(kMaxBodyLength, 0);
  // This is one page more than fits in kMaxListBytes, so the collected bytes pass the limit during
  // the loop.
  const std::size_t pagesToOverflow = kMaxListBytes / kMaxBodyLength + 1;
  for (std::size_t i = 0; i < pagesToOverflow; ++i) Dispatch(msgAppInputsNormal, page);
  // Only one discard line is logged for the whole loop.
  EXPECT_EQ(log_.Count("/dev/ttyTEST: discarding the pages of the input definitions list"), 1u);
  // Collection starts again afterwards.
  Dispatch(msgAppInputsLast, {0, 0});
  // A lone Last page with count 0 decodes to an empty list, which shows that no stale pages
  // remain.
  EXPECT_EQ(boxes_.receivedInputDefinitions.TryTake(), std::vector<decoder::InputDefinition>{});
}

}  // namespace
}  // namespace thraxel::gen2
