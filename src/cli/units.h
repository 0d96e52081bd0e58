#pragma once

#include <string>

namespace thraxel::cli {

// The unit symbol of an API input type ("" when it has none).
std::string UnitOf(int inputType);
// A short readable name of an API input type, e.g. "FORCE_FZ".
std::string InputTypeName(int inputType);

}  // namespace thraxel::cli
