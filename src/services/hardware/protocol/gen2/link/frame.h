#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace thraxel::gen2 {

// A gen2 frame: header 0D 0A 0D 0A, message code (big-endian), body length
// (little-endian), body, and the CRC-32 of all of that (big-endian).
inline constexpr std::array<uint8_t, 4> kHeader = {0x0D, 0x0A, 0x0D, 0x0A};
inline constexpr uint16_t kMaxBodyLength = 2088;
inline constexpr std::size_t kFramePrefixLength = 8;  // header, code, length
inline constexpr std::size_t kChecksumLength = 4;
inline constexpr std::size_t kMaxFrameLength = kFramePrefixLength + kMaxBodyLength + kChecksumLength;

// The complete frame of one message. The body must not be longer than
// kMaxBodyLength (checked by the caller).
std::vector<uint8_t> EncodeFrame(uint16_t code, std::span<const uint8_t> body);

}  // namespace thraxel::gen2
