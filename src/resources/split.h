#pragma once

#include <string_view>
#include <vector>

namespace thraxel::resources {

// Splits `text` at every occurrence of `separator`, scanning left to right
// (occurrences do not overlap). Resource names are parsed with it.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);

}  // namespace thraxel::resources
