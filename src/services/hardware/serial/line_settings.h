#pragma once

#include <cstdint>
#include <string>

#include "resources/error.h"

namespace thraxel::serial {

// Puts the open terminal `fd` into raw 8N1 mode without flow control at
// `baudRate` (any rate, through the kernel's termios2 interface), discards
// pending input, and reads the settings back: fails when the rate did not take.
// `name` only labels the error messages.
Status ConfigureLine(int fd, uint32_t baudRate, const std::string& name);

// The output baud rate the kernel reports for `fd`.
Result<uint32_t> ReadBaudRate(int fd);

}  // namespace thraxel::serial
