/*
 * Parses signed decimal text into an int64_t and quotes text for the parse errors. ParseInt strips
 * one leading sign, builds the magnitude in a uint64_t against a limit that depends on the sign,
 * and keeps scanning after an overflow so that a later non-digit is still reported as invalid
 * syntax rather than out of range. QuoteText escapes quotes, backslashes and control bytes for
 * those messages.
 */
#include "resources/parse_int.h"

#include <fmt/format.h>

#include <limits>
#include <string>

namespace thraxel {
namespace {

Error ParseError(std::string_view text, std::string_view reason) {
  return Error(fmt::format("strconv.ParseInt: parsing {}: {}", QuoteText(text), reason));
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // A control byte without a short escape, such as 0x01, becomes \x01; bytes 0x80 and above
        // are copied unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Empty text, a lone "+" and a lone "-" all end here.
  if (digits.empty()) return ParseError(text, "invalid syntax");

  // Accumulate the magnitude; the limit of a negative number is one larger.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return ParseError(text, "invalid syntax");
    if (overflow) continue;
    auto d = static_cast<uint64_t>(c - '0');
    // Rearranges magnitude * 10 + d > limit so that nothing overflows; for "-9223372036854775808"
    // the magnitude reaches exactly 2^63 and is accepted.
    if (magnitude > (limit - d) / 10) {
      // A later non-digit still makes the text a syntax error.
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + d;
  }
  if (overflow) return ParseError(text, "value out of range");
  // 2^63 cannot be cast to int64_t before negating, so it maps straight to the minimum.
  if (negative)
    return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace thraxel
