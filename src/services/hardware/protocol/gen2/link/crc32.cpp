/*
 * Computes the CRC-32 of gen2 frames. Crc32 uses tables built at compile time to process 16 bytes
 * per step. Crc32Bitwise computes the same value one bit at a time, for comparison.
 */
#include "services/hardware/protocol/gen2/link/crc32.h"

#include <array>

namespace thraxel::gen2 {
namespace {

// Slicing-by-16 tables: table[0] is the classic byte table, table[k][b] is the
// CRC of byte b followed by k zero bytes.
using Tables = std::array<std::array<uint32_t, 256>, 16>;

// Row k is row k-1 advanced by one more zero byte. This is what lets the main loop give each of
// the 16 bytes its own row.
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kCrc32Polynomial : crc >> 1;
    t[0][b] = crc;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// The word is assembled from individual bytes, so the result does not depend on the host's byte
// order or on alignment.
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data, uint32_t previous) {
  // Inverting previous undoes the final XOR of an earlier call, so chained calls give the same CRC
  // as a single call over all the data.
  uint32_t crc = ~previous;
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 16) {
    // Only the first four bytes are combined with the running CRC, because the CRC is 32 bits
    // wide. The byte at offset i of the block uses row 15-i.
    const uint32_t a = LoadLe32(p) ^ crc;
    const uint32_t b = LoadLe32(p + 4);
    const uint32_t c = LoadLe32(p + 8);
    const uint32_t d = LoadLe32(p + 12);
    crc = kTables[15][a & 0xFF] ^ kTables[14][(a >> 8) & 0xFF] ^ kTables[13][(a >> 16) & 0xFF] ^ kTables[12][a >> 24] ^
          kTables[11][b & 0xFF] ^ kTables[10][(b >> 8) & 0xFF] ^ kTables[9][(b >> 16) & 0xFF] ^ kTables[8][b >> 24] ^
          kTables[7][c & 0xFF] ^ kTables[6][(c >> 8) & 0xFF] ^ kTables[5][(c >> 16) & 0xFF] ^ kTables[4][c >> 24] ^
          kTables[3][d & 0xFF] ^ kTables[2][(d >> 8) & 0xFF] ^ kTables[1][(d >> 16) & 0xFF] ^ kTables[0][d >> 24];
    p += 16;
    n -= 16;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

uint32_t Crc32Bitwise(std::span<const uint8_t> data, uint32_t previous) {
  uint32_t crc = ~previous;
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kCrc32Polynomial : crc >> 1;
  }
  return ~crc;
}

}  // namespace thraxel::gen2
