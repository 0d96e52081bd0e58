#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "resources/byte_stream.h"
#include "resources/error.h"

namespace thraxel::serial {

// The boards' serial line: 250000 baud, 8 data bits, no parity, 1 stop bit, no
// flow control.
inline constexpr uint32_t kBaudRate = 250000;

// Opens the serial port `name` (for example "/dev/ttyACM0") in the boards' line
// mode. The returned stream's Read blocks until data arrives, the port fails or
// Close is called from another task (which wakes it); Write writes every byte.
// Pseudo-terminals open like real ports.
Result<std::unique_ptr<resources::ByteStream>> OpenPort(const std::string& name, uint32_t baudRate = kBaudRate);

// How a protocol opens its port; tests substitute their own.
using PortOpener = std::function<Result<std::unique_ptr<resources::ByteStream>>(const std::string& name)>;

inline PortOpener DefaultPortOpener() {
  return [](const std::string& name) { return OpenPort(name); };
}

}  // namespace thraxel::serial
