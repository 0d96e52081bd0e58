#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "services/hardware/protocol/gen2/link/handler.h"
#include "services/hardware/protocol/protocol.h"

namespace thraxel::gen2 {

// Pauses and periods of a gen2 connection. The defaults are the protocol's;
// tests shorten them.
struct Gen2Options {
  HandlerOptions handler;                            // the port and its time limits
  std::chrono::milliseconds openSettleTime{100};     // after opening the port
  std::chrono::milliseconds heartbeatPeriod{1000};   // while streaming
  std::chrono::milliseconds sequencePeriod{25};      // timed-target scheduling
  std::chrono::milliseconds streamStartDelay{1000};  // first heartbeat to the start command
  std::chrono::milliseconds streamSilence{1000};     // without sensor data, streaming has stopped
  std::chrono::milliseconds resetWait{1000};         // after the reset command
  std::chrono::milliseconds clearParamsPause{1000};  // around stopping the stream for a parameter clear
  // Firmware flashing.
  std::chrono::milliseconds bootloaderJumpWait{2000};  // after the jump to the bootloader
  std::chrono::milliseconds flashModeTimeout{15000};   // for the bootloader to enter flashing mode
  std::chrono::milliseconds flashResetWait{3000};      // after the reset that ends a flash
};

// The connection to one gen2 board on the serial port `path`, closed until
// Initialize. See gen2_protocol_impl.h for how it works.
std::shared_ptr<protocol::Protocol> NewGen2Protocol(const std::string& path);
std::shared_ptr<protocol::Protocol> NewGen2Protocol(const std::string& path, Gen2Options options);

}  // namespace thraxel::gen2
