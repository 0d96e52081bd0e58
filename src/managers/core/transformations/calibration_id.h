#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "resources/error.h"

namespace thraxel::core {

// A calibration ID of the maker's service: exactly 5 bytes, ASCII letters and
// digits only. Returns the ID in upper case.
Result<std::string> NormalizeCalibrationId(std::string_view id);

// The transformation IDs for the `count` transformations of calibration `id`,
// given the IDs already in use. A single transformation takes the ID itself
// when it is free; otherwise, and always when there are several, each takes
// the first free of id-1, id-2, ... (IDs chosen earlier count as used).
std::vector<std::string> ChooseTransformationIds(const std::string& id, std::size_t count,
                                                 std::vector<std::string> used);

}  // namespace thraxel::core
