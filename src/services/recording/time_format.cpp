/*
 * Splits a nanosecond time point into whole seconds and a non-negative fraction, converts the
 * seconds with localtime_r, and prints the date, the time, a trimmed fraction, the numeric offset
 * and the zone name.
 */
#include "services/recording/time_format.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <string_view>

namespace thraxel::recording {

std::string FormatLocalTime(resources::TimePoint time) {
  const int64_t ns = time.time_since_epoch().count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // This floors rather than truncates: -1 ns gives seconds -1 and nanos 999999999, so the printed
  // second is the one before the epoch.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  const auto clock = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&clock, &local) == nullptr) {
    // Not expected for any nanosecond time point; fall back to plain numbers.
    return fmt::format("{}.{:09d} +0000 UTC", seconds, nanos);
  }

  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09d}", nanos);
    // Trailing zeros are cut, so 500000000 prints as 5; the nanos check above keeps a zero
    // fraction from leaving a bare point.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }

  const long offsetMinutes = local.tm_gmtoff / 60;
  const long absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  const std::string offset =
      fmt::format("{}{:02d}{:02d}", offsetMinutes < 0 ? '-' : '+', absMinutes / 60, absMinutes % 60);
  out += ' ';
  out += offset;
  out += ' ';
  const std::string_view zone = local.tm_zone != nullptr ? std::string_view(local.tm_zone) : std::string_view();
  // A zone with no name shows the numeric offset in its place.
  out += zone.empty() ? std::string_view(offset) : zone;
  return out;
}

}  // namespace thraxel::recording
