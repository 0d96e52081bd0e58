#pragma once

#include <string>

#include "resources/sample.h"

namespace thraxel::recording {

// Writes a time point in the local time zone as
//   "2024-05-01 14:03:07.5 +0200 CEST"
// that is: date, time of day with up to nine fractional second digits
// (trailing zeros and a bare point dropped), numeric zone offset and zone name.
std::string FormatLocalTime(resources::TimePoint time);

}  // namespace thraxel::recording
