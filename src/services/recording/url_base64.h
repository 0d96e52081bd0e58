#pragma once

#include <string>
#include <string_view>

#include "resources/error.h"

namespace thraxel::recording {

// Base64 with the URL-safe alphabet ("-" and "_" for 62 and 63) and "="
// padding to a multiple of four characters.
std::string EncodeUrlBase64(std::string_view bytes);

// The inverse. Line breaks ("\r", "\n") are skipped; any other character
// outside the alphabet, or missing or misplaced padding, fails with
// "illegal base64 data at input byte N" (N counting from 0).
Result<std::string> DecodeUrlBase64(std::string_view text);

}  // namespace thraxel::recording
