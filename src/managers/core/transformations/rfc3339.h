#pragma once

#include <string_view>

#include "resources/error.h"
#include "resources/sample.h"

namespace thraxel::core {

// Parses an RFC 3339 date-time: "2024-03-05T14:07:09Z", with an optional
// fraction of a second (up to nanoseconds; further digits are cut) and a "Z" or
// "+hh:mm"/"-hh:mm" offset. "T" and "Z" may be lower case. Fields are checked
// (month 1-12, the day against the month, hours 0-23, minutes 0-59, seconds
// 0-60 with 60 read as 59, offsets below 24 h). A valid time outside what a
// time point can hold (about the years 1678 to 2262) is clamped to the nearest
// representable one.
Result<resources::TimePoint> ParseRfc3339(std::string_view text);

}  // namespace thraxel::core
