/*
 * Packs microseconds into bytes 0 to 6, least significant first; 1,500,000 ns gives 1500 = 0x05DC,
 * so bytes DC 05 then zeros.
 */
#include "services/hardware/protocol/gen2/time_offset.h"

namespace thraxel::gen2 {

std::array<uint8_t, 8> EncodeTimeOffset(resources::TimePoint time) {
  const auto nanos = static_cast<uint64_t>(time.time_since_epoch().count());
  const uint64_t micros = nanos / 1000;
  std::array<uint8_t, 8> body{};
  for (std::size_t i = 0; i < 7; ++i) body[i] = static_cast<uint8_t>(micros >> (8 * i));
  body[7] = 0;
  return body;
}

}  // namespace thraxel::gen2
