/*
 * Checks that FormatLocalTime renders a time point in the process time zone as date, time, an
 * optional fraction of a second, the numeric offset and the zone abbreviation. Each block sets TZ
 * through ZoneScope, which puts the earlier value back when the block ends, so no zone carries
 * over into the next block or other tests.
 */
#include "services/recording/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace thraxel::recording {
namespace {

using resources::TimePoint;

// Sets the process time zone for one test.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The value is copied because a later setenv may overwrite the string getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Without tzset the C library may keep converting with the zone it loaded before.
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Stays empty when TZ was unset, so the destructor removes the variable instead of setting an
  // empty zone.
  std::optional<std::string> old_;
};

TimePoint AtSeconds(int64_t seconds, int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

TEST(TimeFormatTest, LocalDateTimeFractionOffsetAndZone) {
  // 2024-05-01 12:00:00 UTC and 2024-01-15 08:30:05 UTC.
  const int64_t may = 1'714'564'800;
  const int64_t january = 1'705'307'405;
  {
    ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatLocalTime(AtSeconds(may)), "2024-05-01 14:00:00 +0200 CEST");
    EXPECT_EQ(FormatLocalTime(AtSeconds(may, 500'000'000)), "2024-05-01 14:00:00.5 +0200 CEST");
    EXPECT_EQ(FormatLocalTime(AtSeconds(may, 123'456'789)), "2024-05-01 14:00:00.123456789 +0200 CEST");
    // Trailing zeros of the fraction are dropped, so 500'000'000 ns prints as .5, while 10 ns
    // keeps its leading zeros as .00000001.
    EXPECT_EQ(FormatLocalTime(AtSeconds(may, 10)), "2024-05-01 14:00:00.00000001 +0200 CEST");
    EXPECT_EQ(FormatLocalTime(AtSeconds(january)), "2024-01-15 09:30:05 +0100 CET");
  }
  {
    ZoneScope zone("UTC0");
    EXPECT_EQ(FormatLocalTime(AtSeconds(may)), "2024-05-01 12:00:00 +0000 UTC");
    // One second back plus 999'000'000 ns is 1 ms before the epoch; the fraction counts forward
    // from the floored second, so it prints .999.
    EXPECT_EQ(FormatLocalTime(AtSeconds(-1, 999'000'000)), "1969-12-31 23:59:59.999 +0000 UTC");
  }
  {
    ZoneScope zone("<-0330>3:30");
    // The POSIX string names the zone "-0330" and puts it 3:30 west, so 12:00 UTC shows as 08:30
    // and the name repeats the offset.
    EXPECT_EQ(FormatLocalTime(AtSeconds(may)), "2024-05-01 08:30:00 -0330 -0330");
  }
}

}  // namespace
}  // namespace thraxel::recording
