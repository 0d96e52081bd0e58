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

// The factories boards use in the process. Until the gen2 protocol is part of
// the build, the serial factory fails with "the serial board protocol is not
// available".
ProtocolFactories DefaultProtocolFactories();

}  // namespace thraxel::hardware
