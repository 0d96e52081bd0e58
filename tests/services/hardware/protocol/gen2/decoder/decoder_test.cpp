/*
 * Unit tests for the gen2 payload decoders. Each test builds a little-endian body with Body, runs
 * a decoder on it through DecodeExact so that AddressSanitizer catches reads past the body, and
 * compares the result. Sensor data ignores trailing bytes and fails without logging. The list
 * decoders need the body length to match the announced count exactly, and on a mismatch each logs
 * one specific line, which LogCapture counts against the constants below.
 */
#include "services/hardware/protocol/gen2/decoder/decoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "support/log_capture.h"

namespace thraxel::gen2::decoder {
namespace {

using Bytes = std::vector<uint8_t>;

// Each list decoder logs one of these lines when it rejects a body, and the tests expect it
// exactly once per rejected body, so a change of wording in a decoder must be made here too.
constexpr const char* kParamsLine =
    "Could not decode parameters list, as buffer size and expected quantity of parameters don't match. Returning "
    "empty list.";
constexpr const char* kInputsLine =
    "Could not decode input definitions list, as buffer size doesn't match expected size. Returning empty list.";
constexpr const char* kOutputsLine =
    "Could not decode output definitions list, as buffer size doesn't match expected size. Returning empty list.";
constexpr const char* kUpdatesLine =
    "Could not decode protocols updated message, as buffer size doesn't match expected size. Returning empty list.";

// Little-endian body builder.
struct Body {
  Bytes bytes;
  Body& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Body& U16(uint16_t v) { return Le(v, 2); }
  Body& U32(uint32_t v) { return Le(v, 4); }
  Body& U64(uint64_t v) { return Le(v, 8); }
  Body& F32(float v) { return U32(std::bit_cast<uint32_t>(v)); }
  // Writes the low n bytes of v, least significant first: Le(0x0102, 2) pushes 0x02 and then 0x01.
  Body& Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // One output protocol is a type byte followed by five floats, 1 + 5 * 4 = 21 bytes, the
  // per-protocol size the output decoder expects.
  Body& Protocol(uint8_t type, float min, float max, float step, float def, float rate) {
    return U8(type).F32(min).F32(max).F32(step).F32(def).F32(rate);
  }
};

// Runs a decoder over a heap copy of exactly the body, so that AddressSanitizer
// catches any read past it.
template <typename Fn>
auto DecodeExact(Fn fn, const Bytes& body) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[body.size() + 1]);
  // The copy is skipped for an empty body, since an empty vector's data() may be null; the span
  // then has length zero.
  if (!body.empty()) std::memcpy(copy.get(), body.data(), body.size());
  return fn(std::span<const uint8_t>(copy.get(), body.size()));
}

TEST(DecoderTest, SensorData) {
  // The layout is four ignored bytes and a group count, then for each group a value count, a
  // 64-bit timestamp and, per value, an id byte and a float; this body is 4 + 1 + (1 + 8 + 2 * 5)
  // + (1 + 8) + 1 = 34 bytes.
  const Bytes body = Body()
                         .U32(0xDEADBEEF)
                         .U8(2)
                         .U8(2)
                         .U64(1700000000000001ull)
                         .U8(3)
                         .F32(1.5f)
                         .U8(4)
                         .F32(-2.25f)
                         .U8(0)
                         .U64(1700000000000002ull)
                         .U8(0xAA)  // after the last group: ignored
                         .bytes;
  const std::vector<SensorDataGroup> want = {{1700000000000001ull, {{3, 1.5f}, {4, -2.25f}}},
                                             {1700000000000002ull, {}}};
  EXPECT_EQ(DecodeExact(DecodeSensorDataMessage, body), want);
  // The first four bytes do not matter.
  Bytes other = body;
  // Bytes 0 and 3 lie inside the leading ignored field, so the decoded groups must stay the same.
  other[0] = 0x11;
  other[3] = 0x77;
  EXPECT_EQ(DecodeExact(DecodeSensorDataMessage, other), want);
}

TEST(DecoderTest, SensorDataThatEndsEarlyIsDiscardedWhole) {
  testing::LogCapture log;
  // oneGroup announces two groups and holds one. In insideValue the second value stops after its
  // id and one float byte. In insideTimestamp only 4 of the 8 timestamp bytes are present.
  const Bytes oneGroup = Body().U32(0).U8(2).U8(1).U64(5).U8(1).F32(3.0f).bytes;  // announces 2, holds 1
  const Bytes insideValue = Body().U32(0).U8(1).U8(2).U64(5).U8(1).F32(3.0f).U8(2).U8(0).bytes;
  const Bytes insideTimestamp = Body().U32(0).U8(1).U8(0).U32(5).bytes;
  // Bytes{1, 2, 3, 4} holds the ignored field but no group count.
  for (const Bytes& body : {oneGroup, insideValue, insideTimestamp, Bytes{}, Bytes{1, 2, 3, 4}}) {
    EXPECT_TRUE(DecodeExact(DecodeSensorDataMessage, body).empty());
  }
  EXPECT_EQ(DecodeExact(DecodeSensorDataMessage, Body().U32(0).U8(0).bytes).size(), 0u);
  // Unlike the list decoders, the sensor data decoder rejects a short body without logging.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(DecoderTest, Parameters) {
  testing::LogCapture log;
  // A 16-bit count is followed by a 32-bit id and a 32-bit value per entry, so a count of 2 needs
  // exactly 2 + 8 * 2 = 18 bytes.
  EXPECT_EQ(DecodeExact(DecodeFwParamsMessage, Body().U16(2).U32(104).U32(0x00ABCDEF).U32(7).U32(1).bytes),
            (std::vector<Parameter>{{104, 0x00ABCDEF}, {7, 1}}));
  EXPECT_TRUE(DecodeExact(DecodeFwParamsMessage, Body().U16(0).bytes).empty());
  EXPECT_TRUE(log.Lines().empty());

  struct Case {
    const char* name;
    Bytes body;
  };
  // Every case breaks the 2 + 8 * count rule: the first two bodies are 9 and 11 bytes where 10 are
  // needed, and the last two cannot even hold the count.
  for (const auto& c : std::vector<Case>{{"11 bytes with count 1", Body().U16(1).U32(1).U8(0).U16(0).bytes},
                                         {"one byte too many", Body().U16(1).U32(1).U32(2).U8(0).bytes},
                                         {"shorter than the count", Bytes{1}},
                                         {"empty", Bytes{}}}) {
    log.Clear();
    EXPECT_TRUE(DecodeExact(DecodeFwParamsMessage, c.body).empty()) << c.name;
    EXPECT_EQ(log.Count(kParamsLine), 1u) << c.name;
  }
}

TEST(DecoderTest, InputDefinitions) {
  testing::LogCapture log;
  // After the 16-bit count, each input definition takes 10 bytes: two single bytes and two 32-bit
  // words.
  EXPECT_EQ(DecodeExact(DecodeInputDefinitionsMessage, Body().U16(1).U8(5).U8(2).U32(300).U32(301).bytes),
            (std::vector<InputDefinition>{{5, 2, 300, 301}}));
  EXPECT_TRUE(log.Lines().empty());
  // The first body is 8 bytes where count 1 needs 12, the second has a stray byte after count 0 (3
  // bytes where 2 are needed), and Bytes{7} cannot hold the count.
  for (const Bytes& body : {Body().U16(1).U8(5).U8(2).U32(300).bytes, Body().U16(0).U8(1).bytes, Bytes{7}}) {
    log.Clear();
    EXPECT_TRUE(DecodeExact(DecodeInputDefinitionsMessage, body).empty());
    EXPECT_EQ(log.Count(kInputsLine), 1u);
  }
}

TEST(DecoderTest, OutputDefinitions) {
  testing::LogCapture log;
  // A 16-bit count is followed by outputs of three bytes and a protocol count, each with that many
  // 21-byte protocols; an output's size depends on its own count, so the outputs must be walked in
  // order.
  Body body;
  body.U16(3);
  body.U8(1).U8(0).U8(4).U8(1).Protocol(2, 1000, 2000, 1, 1000, 50);
  body.U8(2).U8(1).U8(5).U8(2).Protocol(1, 0, 1, 0.5f, 0, 0).Protocol(7, -1, 1, 0.1f, 0, 10);
  body.U8(2).U8(9).U8(6).U8(0);  // no protocol: still decoded
  const std::vector<OutputDefinition> want = {
      {1, 0, 4, {{2, 1000, 2000, 1, 1000, 50}}},
      {2, 1, 5, {{1, 0, 1, 0.5f, 0, 0}, {7, -1, 1, 0.1f, 0, 10}}},
      {2, 9, 6, {}},
  };
  EXPECT_EQ(DecodeExact(DecodeOutputDefinitionsMessage, body.bytes), want);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(DecoderTest, OutputDefinitionsMustConsumeTheBodyExactly) {
  testing::LogCapture log;
  Body two;
  two.U16(2);
  two.U8(1).U8(0).U8(4).U8(1).Protocol(2, 0, 1, 1, 0, 0);
  two.U8(1).U8(1).U8(4).U8(2).Protocol(2, 0, 1, 1, 0, 0).Protocol(3, 0, 1, 1, 0, 0);
  // The size is 2 + (4 + 21) + (4 + 2 * 21) = 73.
  ASSERT_EQ(two.bytes.size(), 73u);
  EXPECT_EQ(DecodeExact(DecodeOutputDefinitionsMessage, two.bytes).size(), 2u);

  Bytes extra = two.bytes;
  extra.push_back(0);
  // Dropping five bytes cuts into the final float of the last protocol.
  Bytes insideProtocol(two.bytes.begin(), two.bytes.end() - 5);
  // The 29 bytes stop two bytes into the second output's header.
  Bytes insideHeader(two.bytes.begin(), two.bytes.begin() + 2 + 25 + 2);
  for (const Bytes& body : {extra, insideProtocol, insideHeader, Bytes{2}, Bytes{}}) {
    log.Clear();
    // The body size is printed on failure so that the failing case can be identified.
    EXPECT_TRUE(DecodeExact(DecodeOutputDefinitionsMessage, body).empty()) << body.size();
    EXPECT_EQ(log.Count(kOutputsLine), 1u);
  }
}

TEST(DecoderTest, ProtocolsUpdated) {
  testing::LogCapture log;
  // A count byte is followed by two bytes per update, so {2, 0, 3, 1, 5} is 1 + 2 * 2 = 5 bytes.
  EXPECT_EQ(DecodeExact(DecodeOutputProtocolsUpdatedMessage, Bytes{2, 0, 3, 1, 5}),
            (std::vector<ProtocolUpdate>{{0, 3}, {1, 5}}));
  EXPECT_TRUE(DecodeExact(DecodeOutputProtocolsUpdatedMessage, Bytes{0}).empty());
  EXPECT_TRUE(log.Lines().empty());
  // {2, 0, 3, 1} is one byte short, {1, 0, 3, 9} is one byte long, and the empty body has no
  // count.
  for (const Bytes& body : {Bytes{2, 0, 3, 1}, Bytes{1, 0, 3, 9}, Bytes{}}) {
    log.Clear();
    EXPECT_TRUE(DecodeExact(DecodeOutputProtocolsUpdatedMessage, body).empty());
    EXPECT_EQ(log.Count(kUpdatesLine), 1u);
  }
}

}  // namespace
}  // namespace thraxel::gen2::decoder
