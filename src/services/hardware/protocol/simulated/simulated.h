#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "resources/error.h"
#include "services/hardware/protocol/protocol.h"

// The simulated board: a protocol without hardware, so that the whole system
// (signals, cutoffs, powertrains, recording, the client) runs with no test
// stand attached.
//
// Once initialised it reports eleven inputs: thrust (1), torque (2), current
// (3), voltage (4) and rotation speed (5) following a propeller-and-motor model
// driven by output 1, with noise; a temperature (6) of 294.15 K with noise; an
// input voltage (7) of exactly 5.5 V; and the actual values of outputs 1 to 4
// (inputs 8 to 11, written when they change). Its four outputs run standard
// PWM 50 Hz, PWM 400 Hz, DShot 300 or OneShot125 and their actual values move
// towards their targets at the targets' rate limits every 50 ms. Samples are
// stamped at exact multiples of the sample period.
//
// Timed targets follow the serial boards' rules and take effect at the first
// sample time at or after their timestamps. Applying one cannot fail on this
// board (every entry is checked when appended, and Close and Initialize drop
// pending entries together with the outputs they were meant for), so nothing
// is ever sent on Errors.
//
// The parameter store starts as (1, 0x1234), (2, 0x5678), (3, 0x9ABC) and
// survives closing, as do the registered sinks. ClearBoardParameters erases it
// by setting the data of every entry to 0: the entries stay, so that
// SetBoardParameter can store them again.
//
// Its periodic work runs on the shared scheduler: one 1 ms sampling pass and
// one 50 ms value-following pass per connected board. Sinks are called from the
// sampling pass with the board's lock held.
namespace thraxel::simulated {

// How long the simulated board pretends its slow operations take.
struct Delays {
  std::chrono::milliseconds initialize{1000};
  std::chrono::milliseconds reset{1000};
  std::chrono::milliseconds flashFirmware{5000};
  std::chrono::milliseconds parameters{500};
};

// A closed simulated board with the path `fakePath` and `sampleRateHz` sample
// sets a second (1 to 1000).
Result<std::shared_ptr<protocol::Protocol>> NewSimulatedProtocol(const std::string& fakePath, float sampleRateHz);

// The same with other durations for the slow operations (tests).
Result<std::shared_ptr<protocol::Protocol>> NewSimulatedProtocol(const std::string& fakePath, float sampleRateHz,
                                                                 Delays delays);

}  // namespace thraxel::simulated
