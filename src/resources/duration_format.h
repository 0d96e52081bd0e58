#pragma once

#include <chrono>
#include <string>

namespace thraxel {

// Formats a duration with unit suffixes: "0s", "1.5µs", "250ms", "3.000412s",
// "1m2.5s", "2h0m1s". Fractions are printed in full and trailing zeros dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace thraxel
