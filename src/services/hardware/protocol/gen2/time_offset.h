#pragma once

#include <array>
#include <cstdint>

#include "resources/sample.h"

namespace thraxel::gen2 {

// The body of msgAppCmdSyncSetTstpOffset, 8 bytes: the time the board's clock
// is set to, as whole microseconds since 1970-01-01 00:00:00 UTC (the time in
// nanoseconds read as an unsigned number, divided by 1000), little-endian in
// bytes 0 to 6; byte 7 is always 0.
std::array<uint8_t, 8> EncodeTimeOffset(resources::TimePoint time);

}  // namespace thraxel::gen2
