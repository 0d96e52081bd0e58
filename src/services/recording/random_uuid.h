#pragma once

#include <string>

namespace thraxel::recording {

// A random (version 4) UUID in the 36-character lowercase form,
// e.g. "1b4e28ba-2fa1-4d2c-883f-0016d3cca427".
std::string NewRandomUuid();

}  // namespace thraxel::recording
