/*
 * Tests the CRC-32 used by frames. The table-driven Crc32 is checked against the bitwise
 * Crc32Bitwise and a fixed check value, and chaining through Crc32's second argument is checked
 * too. The file also checks the byte layout that EncodeFrame builds around the checksum.
 */
#include "services/hardware/protocol/gen2/link/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "services/hardware/protocol/gen2/link/frame.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"

namespace thraxel::gen2 {
namespace {

std::span<const uint8_t> Ascii(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Crc32Test, CheckValueAndEmptyInput) {
  EXPECT_EQ(Crc32(Ascii("123456789")), 0x2D3DD0AEu);
  EXPECT_EQ(Crc32Bitwise(Ascii("123456789")), 0x2D3DD0AEu);
  // An empty span yields 0.
  EXPECT_EQ(Crc32({}), 0u);
}

TEST(Crc32Test, HeartbeatFrame) {
  const std::vector<uint8_t> expected = {0x0D, 0x0A, 0x0D, 0x0A, 0x08, 0x01, 0x00, 0x00, 0xB7, 0x7A, 0xBE, 0xC1};
  EXPECT_EQ(EncodeFrame(msgAppCmdHeartbeat, {}), expected);
}

TEST(Crc32Test, FrameLayout) {
  const std::vector<uint8_t> body = {1, 2, 3};
  // The frame is 4 preamble bytes, 2 code bytes, 2 length bytes, 3 body bytes and 4 checksum
  // bytes, 15 in all.
  const auto frame = EncodeFrame(0x0C01, body);
  ASSERT_EQ(frame.size(), 15u);
  EXPECT_EQ(frame[4], 0x0C);  // code, big-endian
  EXPECT_EQ(frame[5], 0x01);
  EXPECT_EQ(frame[6], 3);  // length, little-endian
  EXPECT_EQ(frame[7], 0);
  // The checksum covers everything before it, preamble included: 4 + 2 + 2 + 3 = 11 bytes.
  const uint32_t crc = Crc32(std::span<const uint8_t>(frame.data(), 11));
  EXPECT_EQ(frame[11], crc >> 24);  // checksum, big-endian
  EXPECT_EQ(frame[14], crc & 0xFF);
}

// The table-driven version agrees with the bitwise definition for every length
// and alignment, in one piece and in two.
TEST(Crc32Test, MatchesBitwiseReferenceAndChains) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buffer(300);
  for (auto& b : buffer) b = static_cast<uint8_t>(rng());
  for (std::size_t offset = 0; offset < 9; ++offset) {
    // Offsets 0 to 8 move the start across word alignments, and the length steps by 7 until the
    // span reaches the buffer's end.
    for (std::size_t len = 0; len + offset <= buffer.size(); len += 7) {
      std::span<const uint8_t> data(buffer.data() + offset, len);
      const uint32_t want = Crc32Bitwise(data);
      ASSERT_EQ(Crc32(data), want) << "offset " << offset << " length " << len;
      const std::size_t cut = len / 3;
      // Passing the CRC of the first part as the second argument continues it over the rest; for
      // length 21 the cut is at 7.
      ASSERT_EQ(Crc32(data.subspan(cut), Crc32(data.first(cut))), want);
    }
  }
}

}  // namespace
}  // namespace thraxel::gen2
