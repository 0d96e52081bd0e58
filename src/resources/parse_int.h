#pragma once

#include <cstdint>
#include <string_view>

#include "resources/error.h"

namespace thraxel {

// Parses a signed decimal 64-bit integer with an optional leading '+' or '-'.
// Nothing else is accepted (no blanks, no underscores, no base prefix). The
// error names the offending text:
//   strconv.ParseInt: parsing "seven": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
Result<int64_t> ParseInt(std::string_view text);

// Quotes text the way the error messages above do: between double quotes, with
// backslash escapes for quotes, backslashes and control bytes.
std::string QuoteText(std::string_view text);

}  // namespace thraxel
