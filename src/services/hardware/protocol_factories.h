#pragma once

#include <functional>
#include <string>

#include "resources/error.h"
#include "services/hardware/protocol/protocol.h"

namespace thraxel::hardware {

// Creates a closed protocol for the board with `path`.
using ProtocolFactory = std::function<Result<protocol::ProtocolPtr>(const std::string& path)>;

// How a board makes its protocols.
struct ProtocolFactories {
  // For serial ports: the gen2 protocol.
  ProtocolFactory serial;
  // For simulated boards: the simulated board at 50 Hz.
  ProtocolFactory simulated;
};

// The factories boards use in the process: gen2 for serial ports, the
// simulated board at 50 Hz.
ProtocolFactories DefaultProtocolFactories();

}  // namespace thraxel::hardware
