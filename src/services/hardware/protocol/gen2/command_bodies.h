#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "resources/sample.h"
#include "services/hardware/protocol/output_target.h"
#include "services/hardware/protocol/types.h"

// Bodies of the commands the connection sends to a gen2 board. Numbers are
// little-endian.
namespace thraxel::gen2 {

// msgAppCmdSetOutputTarget, 10 bytes: active (1 or 0), output ID, value
// (float32), rate limit (float32).
std::vector<uint8_t> EncodeSetOutputTarget(const protocol::OutputTarget& target);

// msgAppCmdSetOutputSeq, 3 + 16 bytes per entry: entry count (uint16), output
// ID, then per entry its time (SequenceTimeUs, 8 bytes), value and rate limit
// (float32 each). At most 130 entries fit in one message; the connection sends
// at most 100.
std::vector<uint8_t> EncodeSetOutputSequence(protocol::OutputID id,
                                             std::span<const protocol::TimedOutputTargetPtr> entries);

// The time of a timed target as the board reads it: whole microseconds since
// 1970-01-01 00:00:00 UTC, most significant byte forced to 0.
uint64_t SequenceTimeUs(resources::TimePoint time);

// msgAppCmdSetOutputProtocol, 2 bytes: output ID, protocol type.
std::vector<uint8_t> EncodeSetOutputProtocol(protocol::OutputID id, protocol::OutputProtocolType protocolType);

// msgGenCmdSetParam, 8 bytes: parameter ID (uint32), value (uint32).
std::vector<uint8_t> EncodeSetParameter(uint32_t id, uint32_t value);

}  // namespace thraxel::gen2
