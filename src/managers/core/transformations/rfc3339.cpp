/*
 * Parses an RFC 3339 date-time by fixed positions. The first 19 characters must hold the date and
 * time. Next come an optional fraction and a required Z or numeric offset, and then nothing more.
 * The fields become Unix seconds plus nanoseconds.
 */
#include "managers/core/transformations/rfc3339.h"

#include "resources/time_point.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace thraxel::core {
namespace {

// Reads exactly n digits at `at`; -1 when they are not all digits.
int64_t Digits(std::string_view s, std::size_t at, std::size_t n) {
  // Besides guarding the reads, a success at position 17 with n 2 proves the text has at least 19
  // characters, so the separator checks below stay in bounds.
  if (at + n > s.size()) return -1;
  int64_t v = 0;
  for (std::size_t k = at; k < at + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

Error Invalid(std::string_view text) {
  constexpr std::size_t kMaxQuoted = 64;
  // The quote is cut at 64 bytes, and control or non-ASCII bytes are replaced, so the message
  // stays short and printable.
  std::string quoted(text.substr(0, kMaxQuoted));
  for (char& c : quoted) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return Error("time \"" + quoted + "\" is not an RFC 3339 date-time");
}

}  // namespace

Result<resources::TimePoint> ParseRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  const int64_t year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int64_t hour = Digits(s, 11, 2), minute = Digits(s, 14, 2);
  int64_t second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return Invalid(s);
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return Invalid(s);
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return Invalid(s);
  if (second == 60) second = 59;  // a leap second: the last representable moment of that minute

  std::size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    // Each digit is worth a tenth of the one before: .5 gives 500000000 ns and .123 gives
    // 123000000. Past the ninth digit the scale is 0, so further digits add nothing.
    int64_t scale = 100'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return Invalid(s);
  }
  int64_t offsetSeconds = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const int64_t oh = Digits(s, at + 1, 2), om = Digits(s, at + 4, 2);
    // The separator is read only after both digit reads succeed, which proves it lies within the
    // text.
    if (oh < 0 || om < 0 || s[at + 3] != ':' || oh > 23 || om > 59) return Invalid(s);
    // +02:00 gives 7200 s, which is subtracted below, so 14:00+02:00 becomes 12:00 UTC.
    offsetSeconds = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return Invalid(s);
  }
  if (at != s.size()) return Invalid(s);

  // Whole seconds since the epoch fit easily in 64 bits for years 0-9999.
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  const resources::TimePoint t = resources::FromUnixTime(seconds, nanos);
  // A real time, however early, never reads as the zero time point.
  return t == resources::kZeroTimePoint ? resources::kEarliestTimePoint : t;
}

}  // namespace thraxel::core
