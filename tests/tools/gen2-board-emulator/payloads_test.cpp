// The board's message bodies read back with the Core's decoders, and the
// Core's command bodies as the board reads them.

#include <gtest/gtest.h>

#include <bit>

#include "services/hardware/protocol/gen2/decoder/decoder.h"
#include "tools/gen2-board-emulator/board_config.h"
#include "tools/gen2-board-emulator/payloads.h"

namespace thraxel::emulator {
namespace {

namespace dec = thraxel::gen2::decoder;

TEST(EmulatorPayloads, BoardBodiesDecodeWithTheCoreDecoders) {
  const BoardConfig config = DefaultBoardConfig();

  // Two groups 1000 us apart, each holding values for inputs 1 and 2.
  const std::vector<SensorGroup> groups = {{1704067200000000, {{1, 1.5F}, {2, -2.25F}}},
                                           {1704067200001000, {{1, 1.75F}, {2, -2.5F}}}};
  const auto sensor = dec::DecodeSensorDataMessage(EncodeSensorData(77, groups));
  ASSERT_EQ(sensor.size(), 2U);
  EXPECT_EQ(sensor[1].Timestamp, 1704067200001000U);
  EXPECT_EQ(sensor[1].Values, (std::vector<dec::Value>{{1, 1.75F}, {2, -2.5F}}));

  const auto params = FactoryParameters(config);
  const auto decodedParams = dec::DecodeFwParamsMessage(EncodeParameterList(params));
  ASSERT_EQ(decodedParams.size(), params.size());
  // Each decoded id must exist in the factory map, because `at` throws otherwise, and its value
  // must match.
  for (const auto& p : decodedParams) EXPECT_EQ(params.at(p.ID), p.Value);

  const auto inputs = dec::DecodeInputDefinitionsMessage(EncodeInputDefinitions(config));
  ASSERT_EQ(inputs.size(), config.inputs.size());
  EXPECT_EQ(inputs[0], (dec::InputDefinition{11, 1, MaxParamId(config.inputs[0], 0), MinParamId(config.inputs[0], 0)}));

  const auto outputs = dec::DecodeOutputDefinitionsMessage(EncodeOutputDefinitions(config.outputs));
  ASSERT_EQ(outputs.size(), 2U);
  EXPECT_EQ(outputs[0].SupportedProtocols.size(), 3U);
  // Checks the first protocol of the second default output field by field against the decoder's
  // ProtocolDef.
  EXPECT_EQ(outputs[1].SupportedProtocols[0], (dec::ProtocolDef{1, 500, 2500, 1, 1500, 10000}));

  // An output without protocols is listed as such (the Core drops it).
  OutputConfig bare;
  bare.id = 4;
  bare.type = 2;
  bare.input = 1;
  // An output with no protocols still encodes to 2 + 4 bytes, so it is written into the body
  // rather than left out.
  EXPECT_EQ(EncodeOutputDefinitions({bare}).size(), 2U + 4U);

  const std::vector<ProtocolChange> changes = {{1, 8}, {2, 1}};
  EXPECT_EQ(dec::DecodeOutputProtocolsUpdatedMessage(EncodeProtocolsUpdated(changes)),
            (std::vector<dec::ProtocolUpdate>{{1, 8}, {2, 1}}));
}

TEST(EmulatorPayloads, PagesCutTheListAnywhereAndJoinBackWhole) {
  std::vector<uint8_t> list(45);
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<uint8_t>(i);
  // The sizes cover 1, sizes that do not divide 45 (7 and 16), exactly 45, and a size larger than
  // the list. For example, 16 gives pages of 16, 16 and 13.
  for (std::size_t pageSize : {1U, 7U, 16U, 45U, 2088U}) {
    const auto pages = SplitPages(list, pageSize);
    std::vector<uint8_t> joined;
    for (const auto& p : pages) {
      EXPECT_LE(p.size(), pageSize);
      joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(joined, list) << pageSize;
    // The page count is the ceiling of 45 / pageSize. For example, 16 gives 3 pages and 2088 gives
    // 1.
    EXPECT_EQ(pages.size(), (list.size() + pageSize - 1) / pageSize);
  }
  // An empty list still makes one (last) page.
  EXPECT_EQ(SplitPages({}, 16).size(), 1U);
}

TEST(EmulatorPayloads, CommandBodies) {
  // Output target: active, output, value, rate limit.
  std::vector<uint8_t> target = {1, 2};
  for (float f : {1500.0F, 250.0F}) {
    const auto bits = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; ++i) target.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  auto t = DecodeTargetCommand(target);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->active);
  EXPECT_EQ(t->outputId, 2);
  EXPECT_EQ(t->value, 1500.0F);
  EXPECT_EQ(t->rateLimit, 250.0F);
  // At 9 bytes the body is too short and decoding gives nullopt.
  target.pop_back();
  EXPECT_FALSE(DecodeTargetCommand(target).has_value());

  // Sequence: count 2, output 1, entries with the time's top byte ignored.
  std::vector<uint8_t> seq = {2, 0, 1};
  // The 0xAB in the first time's top byte is dropped, so it decodes as 0x1000.
  for (uint64_t time : {uint64_t{0xAB00000000001000}, uint64_t{0x0000000000002000}}) {
    for (int i = 0; i < 8; ++i) seq.push_back(static_cast<uint8_t>(time >> (8 * i)));
    for (int i = 0; i < 8; ++i) seq.push_back(0);
  }
  auto s = DecodeSequenceCommand(seq);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->outputId, 1);
  ASSERT_EQ(s->entries.size(), 2U);
  EXPECT_EQ(s->entries[0].timeUs, 0x1000U);
  EXPECT_EQ(s->entries[1].timeUs, 0x2000U);
  seq.push_back(0);
  EXPECT_FALSE(DecodeSequenceCommand(seq).has_value()) << "length must match the count";

  // The time-offset body of 2024-01-01 00:00:00 UTC.
  const std::vector<uint8_t> offset = {0x00, 0x20, 0x21, 0x10, 0xD7, 0x0D, 0x06, 0x00};
  EXPECT_EQ(DecodeTimeOffset(offset), std::optional<uint64_t>(1704067200000000));
  // Seven bytes are one short of the 8-byte body and are rejected.
  EXPECT_FALSE(DecodeTimeOffset(std::span(offset).first(7)).has_value());

  // The body is parameter id 104, then the value 0x00ABCDEF, both little-endian.
  const std::vector<uint8_t> param = {104, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0x00};
  EXPECT_EQ(DecodeSetParameter(param), (std::optional<std::pair<uint32_t, uint32_t>>({104, 0x00ABCDEF})));
  const std::vector<uint8_t> protocol = {1, 8};
  EXPECT_EQ(DecodeProtocolCommand(protocol)->protocol, 8);
}

}  // namespace
}  // namespace thraxel::emulator
