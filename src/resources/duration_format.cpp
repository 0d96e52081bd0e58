/*
 * Turns a nanosecond count into text, picking ns, µs, ms or h/m/s by magnitude. AppendFraction
 * prints a fixed-point value with its trailing zeros dropped.
 */
#include "resources/duration_format.h"

#include <cstdint>

namespace thraxel {
namespace {

// Appends `value / 10^digits` with the fraction's trailing zeros removed.
void AppendFraction(std::string& out, uint64_t value, int digits) {
  // Example: value 1500 with digits 3 gives scale 1000, so "1" is written, and fraction 500
  // becomes "500", then "5", giving "1.5".
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(value / scale);
  uint64_t fraction = value % scale;
  if (fraction == 0) return;
  std::string frac = std::to_string(fraction);
  // Restores the leading zeros that to_string drops: 1005 with digits 3 has fraction 5, which
  // becomes "005", giving "1.005".
  frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out += '.';
  out += frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Negating as -(ns+1)+1 avoids overflow for the most negative int64, whose magnitude 2^63 still
  // fits in uint64_t.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    AppendFraction(out, u, 3);
    out += "µs";
  } else if (u < 1000000000) {
    AppendFraction(out, u, 6);
    out += "ms";
  } else {
    uint64_t seconds = u / 1000000000;
    uint64_t rest = u % 1000000000;
    // Minutes are always printed once hours are, so 7201 s gives "2h0m1s".
    if (seconds >= 3600) {
      out += std::to_string(seconds / 3600) + "h";
      seconds %= 3600;
      out += std::to_string(seconds / 60) + "m";
      seconds %= 60;
    } else if (seconds >= 60) {
      out += std::to_string(seconds / 60) + "m";
      seconds %= 60;
    }
    AppendFraction(out, seconds * 1000000000 + rest, 9);
    out += "s";
  }
  return out;
}

}  // namespace thraxel
