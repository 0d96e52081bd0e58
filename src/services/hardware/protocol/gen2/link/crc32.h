#pragma once

#include <cstdint>
#include <span>

namespace thraxel::gen2 {

// The CRC-32 of the gen2 frames: Koopman polynomial 0x741B8CD7 (0xEB31D82E
// reflected), input and output reflected, initial value and final XOR
// 0xFFFFFFFF. Check value over "123456789": 0x2D3DD0AE.
inline constexpr uint32_t kCrc32Polynomial = 0xEB31D82E;  // reflected form

// CRC of `data`. To checksum a message in pieces, pass the CRC of everything
// before it as `previous` (0 for the first piece), as with zlib's crc32.
uint32_t Crc32(std::span<const uint8_t> data, uint32_t previous = 0);

// The one-byte-at-a-time reference algorithm, for tests.
uint32_t Crc32Bitwise(std::span<const uint8_t> data, uint32_t previous = 0);

}  // namespace thraxel::gen2
