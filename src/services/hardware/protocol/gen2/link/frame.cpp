/*
 * Builds one outgoing gen2 frame in a single buffer of prefix, body and checksum, writing the code
 * high byte first, the length low byte first and the CRC-32 high byte first.
 */
#include "services/hardware/protocol/gen2/link/frame.h"

#include <algorithm>

#include "services/hardware/protocol/gen2/link/crc32.h"

namespace thraxel::gen2 {

std::vector<uint8_t> EncodeFrame(uint16_t code, std::span<const uint8_t> body) {
  std::vector<uint8_t> frame(kFramePrefixLength + body.size() + kChecksumLength);
  std::copy(kHeader.begin(), kHeader.end(), frame.begin());
  frame[4] = static_cast<uint8_t>(code >> 8);
  frame[5] = static_cast<uint8_t>(code & 0xFF);
  frame[6] = static_cast<uint8_t>(body.size() & 0xFF);
  frame[7] = static_cast<uint8_t>((body.size() >> 8) & 0xFF);
  std::copy(body.begin(), body.end(), frame.begin() + kFramePrefixLength);
  // The checksum covers the header, code, length and body; for an empty body crcAt is 8 and the
  // whole frame is 12 bytes.
  const std::size_t crcAt = kFramePrefixLength + body.size();
  const uint32_t crc = Crc32(std::span<const uint8_t>(frame.data(), crcAt));
  frame[crcAt] = static_cast<uint8_t>(crc >> 24);
  frame[crcAt + 1] = static_cast<uint8_t>(crc >> 16);
  frame[crcAt + 2] = static_cast<uint8_t>(crc >> 8);
  frame[crcAt + 3] = static_cast<uint8_t>(crc);
  return frame;
}

}  // namespace thraxel::gen2
