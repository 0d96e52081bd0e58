#pragma once

#include <string_view>

namespace thraxel::app {

// Version label shown in the banner, fixed at build time.
std::string_view Version();

// Production when the build-time production setting is non-empty.
bool IsProductionBuild();

}  // namespace thraxel::app
