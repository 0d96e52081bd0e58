/*
 * Tests FrameReceiver by feeding it encoded byte streams, whole or cut at chosen points, and
 * comparing what a recording sink saw. Recorder copies each frame and counts each report into a
 * Seen, and FeedInChunks adds the receiver's dropped-byte count after every piece, so one equality
 * check covers frames, reports and drops together. Frames come from EncodeFrame, while
 * HeaderWithLength builds a bare header to probe the length limit. The cases cover valid frames,
 * how bad input is counted, the byte order of the code and length fields, independence from
 * chunking, and the receiver's state while OnFrame runs.
 */
#include "services/hardware/protocol/gen2/link/frame_receiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/hardware/protocol/gen2/link/crc32.h"
#include "services/hardware/protocol/gen2/link/frame.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"

namespace thraxel::gen2 {
namespace {

using Bytes = std::vector<uint8_t>;

// What a receiver saw: frames, reports and the dropped-byte count.
struct Seen {
  // Frames in delivery order, each a code paired with its own copy of the body.
  std::vector<std::pair<uint16_t, Bytes>> frames;
  int tooLong = 0;
  int badChecksum = 0;
  // Sum of TakeDroppedBytes taken after every piece fed.
  uint64_t dropped = 0;

  // The defaulted comparison covers all four members, so a chunking test fails on a changed report
  // or drop count as well as on changed frames.
  bool operator==(const Seen&) const = default;
};

class Recorder final : public FrameReceiver::Sink {
 public:
  void OnFrame(uint16_t code, std::span<const uint8_t> body) override {
    // Copies the bytes so the recorded frame does not depend on the span outliving the call.
    seen.frames.emplace_back(code, Bytes(body.begin(), body.end()));
  }
  void OnBodyTooLong() override { ++seen.tooLong; }
  void OnInvalidChecksum() override { ++seen.badChecksum; }

  Seen seen;
};

// Each cut ends one piece and the rest of the stream is the last piece, so cuts must ascend and
// lie within the stream. Cuts {3, 5} on 10 bytes feed [0,3), [3,5) and [5,10); empty cuts feed it
// whole, and a cut at 0 or at the end feeds an empty piece.
Seen FeedInChunks(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  Recorder recorder;
  FrameReceiver receiver(recorder);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    receiver.Feed(std::span<const uint8_t>(stream.data() + from, cut - from));
    // Drained after every piece, so the sum is the same as one drain after one Feed only if
    // dropping does not depend on where pieces end.
    recorder.seen.dropped += receiver.TakeDroppedBytes();
    from = cut;
  }
  // Empty when the last cut equals the stream size.
  receiver.Feed(std::span<const uint8_t>(stream.data() + from, stream.size() - from));
  recorder.seen.dropped += receiver.TakeDroppedBytes();
  return recorder.seen;
}

Seen Feed(const Bytes& stream) { return FeedInChunks(stream, {}); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Frame(uint16_t code, const Bytes& body) { return EncodeFrame(code, body); }

Bytes Body(std::size_t n) {
  Bytes b(n);
  // Varied bytes so a misplaced byte shows up: i = 0 gives 3, i = 1 gives 10, i = 37 gives 262,
  // truncated to 6.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// A frame header announcing `length` bytes (with whatever follows).
Bytes HeaderWithLength(uint16_t code, uint16_t length) {
  // Four sync bytes, the code high byte first, the length low byte first: 8 bytes with no body or
  // checksum after them.
  return {0x0D,
          0x0A,
          0x0D,
          0x0A,
          static_cast<uint8_t>(code >> 8),
          static_cast<uint8_t>(code),
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8)};
}

TEST(FrameReceiverTest, ValidFrames) {
  const Bytes sensor = Body(200);
  Seen seen = Feed(Concat({Frame(msgAppCmdHeartbeat, {}), Frame(msgAppMsgSensorData, sensor)}));
  ASSERT_EQ(seen.frames.size(), 2u);
  EXPECT_EQ(seen.frames[0], (std::pair<uint16_t, Bytes>{msgAppCmdHeartbeat, {}}));
  EXPECT_EQ(seen.frames[1], (std::pair<uint16_t, Bytes>{msgAppMsgSensorData, sensor}));
  EXPECT_EQ(seen.dropped, 0u);
}

TEST(FrameReceiverTest, BadInputIsCountedAndLosesNothingElse) {
  const Bytes ok = Frame(msgAppOk, {});
  Bytes badCrc = Frame(msgAppOk, {9});
  // The frame ends with its checksum, so this flips one checksum bit and leaves the body intact.
  badCrc.back() ^= 0x01;
  // One byte over the limit, so the header alone is rejected.
  Bytes lengthTooLong = HeaderWithLength(msgAppMsgSensorData, kMaxBodyLength + 1);
  struct Case {
    std::string name;
    Bytes stream;
    Seen want;
  };
  // Each want is frames, tooLong, badChecksum, dropped. The frame from ok is 12 bytes, hence 1 +
  // 12 = 13 in the stray case, and 8 + 3 = 11 when the over-long header and the three bytes after
  // it are dropped. The bare header is neither delivered nor dropped: its 4 bytes stay pending, so
  // dropped is 0.
  const std::vector<Case> cases = {
      {"garbage before a frame", Concat({{0x00, 0xFF, 0x41, 0x0A}, ok}), {{{msgAppOk, {}}}, 0, 0, 4}},
      {"partial header before a frame", Concat({{0x0D, 0x0A, 0x0D, 0x00}, ok}), {{{msgAppOk, {}}}, 0, 0, 4}},
      // The stray byte's partial header swallows the real header's first byte:
      // matching restarts after it, so the whole frame is lost and counted.
      {"stray 0x0D before a header", Concat({{0x0D}, ok, ok}), {{{msgAppOk, {}}}, 0, 0, 13}},
      {"zero-length frame", ok, {{{msgAppOk, {}}}, 0, 0, 0}},
      {"maximum body length",
       Frame(msgAppInputsNormal, Body(kMaxBodyLength)),
       {{{msgAppInputsNormal, Body(kMaxBodyLength)}}, 0, 0, 0}},
      // The 8 bytes up to the length are the bad frame; the rest is rescanned.
      {"body length above the maximum", Concat({lengthTooLong, {1, 2, 3}, ok}), {{{msgAppOk, {}}}, 1, 0, 11}},
      {"wrong checksum", Concat({badCrc, ok}), {{{msgAppOk, {}}}, 0, 1, badCrc.size()}},
      {"bare header bytes only", {0x0D, 0x0A, 0x0D, 0x0A}, {{}, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Feed(c.stream), c.want) << c.name;
  }
}

TEST(FrameReceiverTest, LengthFieldIsLittleEndianAndCodeBigEndian) {
  const Bytes body = Body(300);  // 0x012C: low byte first on the wire
  const Bytes frame = Frame(0x0A05, body);
  // Bytes 6 and 7 of the prefix hold the length.
  EXPECT_EQ(frame[6], 0x2C);
  EXPECT_EQ(frame[7], 0x01);
  Seen seen = Feed(frame);
  ASSERT_EQ(seen.frames.size(), 1u);
  EXPECT_EQ(seen.frames[0].first, 0x0A05);
  EXPECT_EQ(seen.frames[0].second, body);
}

// The stream may arrive in any chunking: every split into two pieces, and into
// single bytes, gives the same result as one piece.
TEST(FrameReceiverTest, EverySplitGivesTheSameResult) {
  Bytes badCrc = Frame(msgSystemFaults, {3, 17});
  // The 8-byte prefix puts the body {3, 17} at indexes 8 and 9, so this corrupts the 17 and the
  // stored checksum no longer matches.
  badCrc[9] ^= 0x40;
  // The leading 0x0D swallows the header of the first ok frame, as in the stray-byte case, so it
  // is lost. The sensor, firmware-version and inputs frames arrive, giving 3 frames; the bad
  // checksum and the 2089-byte header give one report each; the trailing partial header stays
  // pending.
  const Bytes stream = Concat({{0x55, 0x0D},
                               Frame(msgAppOk, {}),
                               {0x0D, 0x0A, 0x00},
                               Frame(msgAppMsgSensorData, Body(57)),
                               badCrc,
                               HeaderWithLength(msgAppOk, 2089),
                               Frame(msgAppAckFwVersion, {1, 0, 0}),
                               Frame(msgAppInputsLast, Body(kMaxBodyLength)),
                               {0x0D, 0x0A, 0x0D}});
  const Seen whole = Feed(stream);
  EXPECT_EQ(whole.frames.size(), 3u);
  EXPECT_EQ(whole.badChecksum, 1);
  EXPECT_EQ(whole.tooLong, 1);
  // Cut 0 and cut stream.size() are included, so an empty first or last piece is tried as well.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    ASSERT_EQ(FeedInChunks(stream, {cut}), whole) << "split at " << cut;
  }
  std::vector<std::size_t> everyByte;
  // Cuts 1 to size - 1 feed the stream one byte at a time.
  for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(FeedInChunks(stream, everyByte), whole);
}

// A sink that looks at the receiver during the call finds it ready for the next
// frame, and the body survives until the call returns.
TEST(FrameReceiverTest, StateIsResetBeforeTheFrameIsHandedOn) {
  struct Checker final : FrameReceiver::Sink {
    FrameReceiver* receiver = nullptr;
    int frames = 0;
    void OnFrame(uint16_t, std::span<const uint8_t> body) override {
      // Reading Step from inside the callback shows the receiver already waits for the next
      // header.
      EXPECT_EQ(receiver->Step(), MsgStep::stepHeader);
      EXPECT_EQ(body.size(), 5u);
      ++frames;
    }
    void OnBodyTooLong() override {}
    void OnInvalidChecksum() override {}
  } checker;
  FrameReceiver receiver(checker);
  // Set after construction because the receiver needs the sink when it is built.
  checker.receiver = &receiver;
  const Bytes stream = Concat({Frame(msgAppOk, Body(5)), Frame(msgAppOk, Body(5))});
  receiver.Feed(stream);
  EXPECT_EQ(checker.frames, 2);
}

}  // namespace
}  // namespace thraxel::gen2
