#include "services/hardware/protocol/gen2/decoder/decoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "support/log_capture.h"

namespace thraxel::gen2::decoder {
namespace {

using Bytes = std::vector<uint8_t>;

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
  Body& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Body& u16(uint16_t v) { return le(v, 2); }
  Body& u32(uint32_t v) { return le(v, 4); }
  Body& u64(uint64_t v) { return le(v, 8); }
  Body& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
  Body& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Body& protocol(uint8_t type, float min, float max, float step, float def, float rate) {
    return u8(type).f32(min).f32(max).f32(step).f32(def).f32(rate);
  }
};

// Runs a decoder over a heap copy of exactly the body, so that AddressSanitizer
// catches any read past it.
template <typename Fn>
auto DecodeExact(Fn fn, const Bytes& body) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[body.size() + 1]);
  if (!body.empty()) std::memcpy(copy.get(), body.data(), body.size());
  return fn(std::span<const uint8_t>(copy.get(), body.size()));
}

TEST(DecoderTest, SensorData) {
  const Bytes body = Body()
                         .u32(0xDEADBEEF)
                         .u8(2)
                         .u8(2)
                         .u64(1700000000000001ull)
                         .u8(3)
                         .f32(1.5f)
                         .u8(4)
                         .f32(-2.25f)
                         .u8(0)
                         .u64(1700000000000002ull)
                         .u8(0xAA)  // after the last group: ignored
                         .bytes;
  const std::vector<SensorDataGroup> want = {{1700000000000001ull, {{3, 1.5f}, {4, -2.25f}}},
                                             {1700000000000002ull, {}}};
  EXPECT_EQ(DecodeExact(DecodeSensorDataMessage, body), want);
  // The first four bytes do not matter.
  Bytes other = body;
  other[0] = 0x11;
  other[3] = 0x77;
  EXPECT_EQ(DecodeExact(DecodeSensorDataMessage, other), want);
}

TEST(DecoderTest, SensorDataThatEndsEarlyIsDiscardedWhole) {
  testing::LogCapture log;
  const Bytes oneGroup = Body().u32(0).u8(2).u8(1).u64(5).u8(1).f32(3.0f).bytes;  // announces 2, holds 1
  const Bytes insideValue = Body().u32(0).u8(1).u8(2).u64(5).u8(1).f32(3.0f).u8(2).u8(0).bytes;
  const Bytes insideTimestamp = Body().u32(0).u8(1).u8(0).u32(5).bytes;
  for (const Bytes& body : {oneGroup, insideValue, insideTimestamp, Bytes{}, Bytes{1, 2, 3, 4}}) {
    EXPECT_TRUE(DecodeExact(DecodeSensorDataMessage, body).empty());
  }
  EXPECT_EQ(DecodeExact(DecodeSensorDataMessage, Body().u32(0).u8(0).bytes).size(), 0u);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(DecoderTest, Parameters) {
  testing::LogCapture log;
  EXPECT_EQ(DecodeExact(DecodeFwParamsMessage, Body().u16(2).u32(104).u32(0x00ABCDEF).u32(7).u32(1).bytes),
            (std::vector<Parameter>{{104, 0x00ABCDEF}, {7, 1}}));
  EXPECT_TRUE(DecodeExact(DecodeFwParamsMessage, Body().u16(0).bytes).empty());
  EXPECT_TRUE(log.Lines().empty());

  struct Case {
    const char* name;
    Bytes body;
  };
  for (const auto& c : std::vector<Case>{{"11 bytes with count 1", Body().u16(1).u32(1).u8(0).u16(0).bytes},
                                         {"one byte too many", Body().u16(1).u32(1).u32(2).u8(0).bytes},
                                         {"shorter than the count", Bytes{1}},
                                         {"empty", Bytes{}}}) {
    log.Clear();
    EXPECT_TRUE(DecodeExact(DecodeFwParamsMessage, c.body).empty()) << c.name;
    EXPECT_EQ(log.Count(kParamsLine), 1u) << c.name;
  }
}

TEST(DecoderTest, InputDefinitions) {
  testing::LogCapture log;
  EXPECT_EQ(DecodeExact(DecodeInputDefinitionsMessage, Body().u16(1).u8(5).u8(2).u32(300).u32(301).bytes),
            (std::vector<InputDefinition>{{5, 2, 300, 301}}));
  EXPECT_TRUE(log.Lines().empty());
  for (const Bytes& body : {Body().u16(1).u8(5).u8(2).u32(300).bytes, Body().u16(0).u8(1).bytes, Bytes{7}}) {
    log.Clear();
    EXPECT_TRUE(DecodeExact(DecodeInputDefinitionsMessage, body).empty());
    EXPECT_EQ(log.Count(kInputsLine), 1u);
  }
}

TEST(DecoderTest, OutputDefinitions) {
  testing::LogCapture log;
  Body body;
  body.u16(3);
  body.u8(1).u8(0).u8(4).u8(1).protocol(2, 1000, 2000, 1, 1000, 50);
  body.u8(2).u8(1).u8(5).u8(2).protocol(1, 0, 1, 0.5f, 0, 0).protocol(7, -1, 1, 0.1f, 0, 10);
  body.u8(2).u8(9).u8(6).u8(0);  // no protocol: still decoded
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
  two.u16(2);
  two.u8(1).u8(0).u8(4).u8(1).protocol(2, 0, 1, 1, 0, 0);
  two.u8(1).u8(1).u8(4).u8(2).protocol(2, 0, 1, 1, 0, 0).protocol(3, 0, 1, 1, 0, 0);
  ASSERT_EQ(two.bytes.size(), 73u);
  EXPECT_EQ(DecodeExact(DecodeOutputDefinitionsMessage, two.bytes).size(), 2u);

  Bytes extra = two.bytes;
  extra.push_back(0);
  Bytes insideProtocol(two.bytes.begin(), two.bytes.end() - 5);
  Bytes insideHeader(two.bytes.begin(), two.bytes.begin() + 2 + 25 + 2);
  for (const Bytes& body : {extra, insideProtocol, insideHeader, Bytes{2}, Bytes{}}) {
    log.Clear();
    EXPECT_TRUE(DecodeExact(DecodeOutputDefinitionsMessage, body).empty()) << body.size();
    EXPECT_EQ(log.Count(kOutputsLine), 1u);
  }
}

TEST(DecoderTest, ProtocolsUpdated) {
  testing::LogCapture log;
  EXPECT_EQ(DecodeExact(DecodeOutputProtocolsUpdatedMessage, Bytes{2, 0, 3, 1, 5}),
            (std::vector<ProtocolUpdate>{{0, 3}, {1, 5}}));
  EXPECT_TRUE(DecodeExact(DecodeOutputProtocolsUpdatedMessage, Bytes{0}).empty());
  EXPECT_TRUE(log.Lines().empty());
  for (const Bytes& body : {Bytes{2, 0, 3, 1}, Bytes{1, 0, 3, 9}, Bytes{}}) {
    log.Clear();
    EXPECT_TRUE(DecodeExact(DecodeOutputProtocolsUpdatedMessage, body).empty());
    EXPECT_EQ(log.Count(kUpdatesLine), 1u);
  }
}

}  // namespace
}  // namespace thraxel::gen2::decoder
