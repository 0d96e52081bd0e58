#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace thraxel::emulator {

// The constant's name of a gen2 message code ("msgAppOk"), or "0x0203" style
// hexadecimal for a code without a name.
std::string MessageName(uint16_t code);

// A message code from its constant's name or from a number ("0x0801", "2049").
std::optional<uint16_t> ParseMessageCode(std::string_view text);

}  // namespace thraxel::emulator
