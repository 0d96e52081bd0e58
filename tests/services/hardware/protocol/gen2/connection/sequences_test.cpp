// Timed-target rules, command bodies and board times, without a board.
#include <gtest/gtest.h>

#include <bit>

#include "services/hardware/protocol/gen2/command_bodies.h"
#include "services/hardware/protocol/gen2/sensor_samples.h"
#include "services/hardware/protocol/gen2/sequences.h"

namespace thraxel::gen2 {
namespace {

using namespace std::chrono_literals;
using resources::TimePoint;

// A fixed instant on whole seconds, 1.7e15 microseconds after the epoch, so the encoded times in
// the tests below can be written out exactly.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1'700'000'000));

// An active target with rate limit 0, by default value 1500 on output 1.
protocol::TimedOutputTargetPtr Timed(TimePoint t, float value = 1500, int64_t oid = 1) {
  return protocol::NewTimedOutputTarget(t, protocol::NewOutputTarget(protocol::OutputID(oid), true, value, 0));
}

TEST(SequencesTest, EntriesOfOneOutputAreAtLeastOneMillisecondApart) {
  TimedList pending = {Timed(kT0)};
  TimedList local = {Timed(kT0)};
  // The new time is compared with the last entry of the pending list; 500 µs is short of the 1 ms
  // gap.
  EXPECT_EQ(CheckSequenceOrder(pending, local, kT0 + 500us).Message(),
            "cannot append sequence as timestamps would not be ordered with previous sequence");
  // A time before the last entry is refused too.
  EXPECT_FALSE(CheckSequenceOrder(pending, local, kT0 - 5ms).ok());
  // Exactly 1 ms apart is allowed: the bound is inclusive.
  EXPECT_TRUE(CheckSequenceOrder(pending, local, kT0 + 1ms).ok());
  // The local list counts too, after its pending twin was uploaded.
  EXPECT_FALSE(CheckSequenceOrder({}, local, kT0 + 999us).ok());
  // With both lists empty any time is accepted, even an hour in the past.
  EXPECT_TRUE(CheckSequenceOrder({}, {}, kT0 - 1h).ok());
}

TEST(SequencesTest, UploadWindowSplitsPendingEntries) {
  const TimePoint board = kT0;
  TimedList sequence = {
      Timed(board - 1s),          // long gone
      Timed(board + 10ms),        // the window's start: expired
      Timed(board + 10ms + 1us),  // inside
      Timed(board + 999ms),       // inside
      Timed(board + 1s),          // the window's end: stays
      Timed(board + 5s),          // stays
  };
  // Entries up to 10 ms after the board's time expire, later ones short of one second are
  // uploaded, and the rest stay pending: 2, 2 and 2 here.
  const UploadPlan plan = PlanUpload(sequence, board);
  ASSERT_EQ(plan.expired.size(), 2U);
  ASSERT_EQ(plan.upload.size(), 2U);
  EXPECT_EQ(plan.upload[0]->Timestamp(), board + 10ms + 1us);
  EXPECT_EQ(plan.upload[1]->Timestamp(), board + 999ms);
  ASSERT_EQ(plan.pending.size(), 2U);
  EXPECT_EQ(plan.pending[0]->Timestamp(), board + 1s);
}

TEST(SequencesTest, AtMostOneHundredPerPass) {
  TimedList sequence;
  // Entries from 200 ms to 349 ms after kT0, all inside the window, with values 0 to 149.
  for (int k = 0; k < 150; ++k) sequence.push_back(Timed(kT0 + 200ms + k * 1ms, static_cast<float>(k)));
  // Only the first 100 go up; the 50 left stay pending in order.
  UploadPlan first = PlanUpload(sequence, kT0);
  ASSERT_EQ(first.upload.size(), 100U);
  EXPECT_EQ(first.upload.back()->Target()->Value(), 99);
  ASSERT_EQ(first.pending.size(), 50U);
  // 25 ms later the remaining entries at 300–349 ms are still inside the window, so all 50 go up.
  const UploadPlan second = PlanUpload(first.pending, kT0 + 25ms);
  ASSERT_EQ(second.upload.size(), 50U);
  EXPECT_EQ(second.upload.front()->Target()->Value(), 100);
  EXPECT_TRUE(second.pending.empty());
  EXPECT_TRUE(second.expired.empty());
}

TEST(SequencesTest, LocalPlaybackTakesWhatIsDue) {
  TimedList local = {Timed(kT0, 1), Timed(kT0 + 1ms, 2), Timed(kT0 + 2ms, 3)};
  // Nothing is due before the first entry's time.
  EXPECT_TRUE(TakeDue(local, kT0 - 1us).empty());
  // Entries at or before the given time are taken, so the one exactly at kT0+1ms is included.
  const auto due = TakeDue(local, kT0 + 1ms);
  ASSERT_EQ(due.size(), 2U);
  EXPECT_EQ(due[1]->Target()->Value(), 2);
  // Taken entries are removed from the list, leaving only kT0+2ms.
  EXPECT_EQ(local.size(), 1U);
}

uint32_t U32At(const std::vector<uint8_t>& b, std::size_t at) {
  // Reads four bytes as one little-endian value.
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(CommandBodiesTest, Layouts) {
  const auto target = EncodeSetOutputTarget(*protocol::NewOutputTarget(protocol::OutputID(2), true, 1500.5F, 250));
  // One byte for active, one for the output ID, then the value and the rate limit as 4-byte
  // floats: 10 bytes.
  ASSERT_EQ(target.size(), 10U);
  EXPECT_EQ(target[0], 1);
  EXPECT_EQ(target[1], 2);
  EXPECT_EQ(std::bit_cast<float>(U32At(target, 2)), 1500.5F);
  EXPECT_EQ(std::bit_cast<float>(U32At(target, 6)), 250.0F);
  EXPECT_EQ(EncodeSetOutputTarget(*protocol::NewOutputTarget(protocol::OutputID(1), false, 0, 0))[0], 0);

  EXPECT_EQ(EncodeSetOutputProtocol(protocol::OutputID(3), protocol::OutputProtocolType::Dshot1200),
            (std::vector<uint8_t>{3, 10}));
  // The parameter number, then the value, each as four little-endian bytes.
  EXPECT_EQ(EncodeSetParameter(0x01020304, 0xA0B0C0D0), (std::vector<uint8_t>{4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0}));

  std::vector<protocol::TimedOutputTargetPtr> entries;
  for (int k = 0; k < 100; ++k) entries.push_back(Timed(kT0 + k * 1ms + 7ns, static_cast<float>(k)));
  const auto seq = EncodeSetOutputSequence(protocol::OutputID(5), entries);
  // Two count bytes, one output ID byte and 16 bytes for each entry: 3 + 100 × 16 = 1603.
  ASSERT_EQ(seq.size(), 1603U);  // below the 2088-byte body limit
  EXPECT_EQ(seq[0] | seq[1] << 8, 100);
  EXPECT_EQ(seq[2], 5);
  const uint64_t firstUs = U32At(seq, 3) | static_cast<uint64_t>(U32At(seq, 7)) << 32;
  EXPECT_EQ(firstUs, 1'700'000'000'000'000ULL);  // whole microseconds
  // Each entry starts with its 8-byte time, followed by the value; this reads entry 1's value.
  EXPECT_EQ(std::bit_cast<float>(U32At(seq, 3 + 16 + 8)), 1.0F);
}

TEST(CommandBodiesTest, SequenceTimeDropsTheTopByte) {
  // Only the low 56 bits of the microsecond count are kept.
  EXPECT_EQ(SequenceTimeUs(TimePoint(std::chrono::microseconds(0x0123456789ABCDEF / 1000))),
            static_cast<uint64_t>(0x0123456789ABCDEF / 1000) & 0x00FFFFFFFFFFFFFFULL);
  // INT64_MAX nanoseconds is 9223372036854775 whole microseconds, below 2^56, so nothing is
  // dropped.
  EXPECT_EQ(SequenceTimeUs(TimePoint(std::chrono::nanoseconds(INT64_MAX))), 9223372036854775ULL);
  // Nanoseconds below a microsecond are truncated, not rounded.
  EXPECT_EQ(SequenceTimeUs(kT0 + 999ns), 1'700'000'000'000'000ULL);
}

TEST(SensorSamplesTest, BoardTimesUpToTheLargestNanosecondTimePoint) {
  EXPECT_EQ(BoardTime(0), TimePoint{});
  EXPECT_EQ(BoardTime(1'700'000'000'000'001ULL), kT0 + 1us);
  ASSERT_TRUE(BoardTime(kMaxBoardTimestampUs).has_value());
  // The largest board time maps to 9223372036854775000 ns, which still fits a signed 64-bit count.
  EXPECT_EQ(BoardTime(kMaxBoardTimestampUs)->time_since_epoch().count(), 9223372036854775000LL);
  // One microsecond more would overflow the nanosecond count, so no time point is returned.
  EXPECT_FALSE(BoardTime(kMaxBoardTimestampUs + 1).has_value());
  EXPECT_FALSE(BoardTime(UINT64_MAX).has_value());
}

}  // namespace
}  // namespace thraxel::gen2
