/*
 * Reports the version and production setting that macros fix at build time.
 */
#include "app/build_info.h"

namespace thraxel::app {

std::string_view Version() { return THRAXEL_VERSION; }

// Any non-empty macro value, whatever its text, counts as production.
bool IsProductionBuild() { return !std::string_view(THRAXEL_PRODUCTION).empty(); }

}  // namespace thraxel::app
