/*
 * Checks the time point helpers against fixed cases. It covers conversion to and from Unix seconds
 * plus nanos, clamping of Unix times a TimePoint cannot hold to TimePoint::max() or ::min(),
 * addition that saturates at both ends, and rounding to the nearest second.
 */
#include "resources/time_point.h"

#include <gtest/gtest.h>

#include <limits>

namespace thraxel::resources {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(TimePointTest, ZeroTimePointIsYearOneInUnixSeconds) {
  EXPECT_EQ(ToUnixTime(kZeroTimePoint).seconds, kZeroTimeUnixSeconds);
  EXPECT_EQ(ToUnixTime(kZeroTimePoint).nanos, 0);
  EXPECT_EQ(FromUnixTime(kZeroTimeUnixSeconds, 0), kZeroTimePoint);
  EXPECT_NE(kEarliestTimePoint, kZeroTimePoint);
}

TEST(TimePointTest, ConversionsAreExactInRangeAndClampOutside) {
  // Conversion floors toward the past, so nanos stay in [0, 1e9): -1ns becomes second -1 plus
  // 999999999 nanos.
  EXPECT_EQ(ToUnixTime(TimePoint(-1ns)).seconds, -1);
  EXPECT_EQ(ToUnixTime(TimePoint(-1ns)).nanos, 999999999);
  EXPECT_EQ(FromUnixTime(-1, 999999999), TimePoint(-1ns));
  // Nanos outside that range are added, not refused: second 1 minus one nanosecond is 999999999ns.
  EXPECT_EQ(FromUnixTime(1, -1), TimePoint(999999999ns));
  EXPECT_EQ(FromUnixTime(kMax, kMax), TimePoint::max());
  EXPECT_EQ(FromUnixTime(kMin, kMin), TimePoint::min());
  // kMax / 1000000000 is 9223372036 seconds, whose largest nanosecond count ends in 854775807;
  // adding 999999999 nanos passes it, so the result clamps.
  EXPECT_EQ(FromUnixTime(kMax / 1000000000, 999999999), TimePoint::max());
  EXPECT_EQ(FromUnixTime(1LL << 40, 0), TimePoint::max());
  EXPECT_EQ(FromUnixTime(-(1LL << 40), 0), TimePoint::min());
  const UnixTime latest = ToUnixTime(TimePoint::max());
  EXPECT_EQ(FromUnixTime(latest.seconds, latest.nanos), TimePoint::max());
}

TEST(TimePointTest, ArithmeticSaturates) {
  EXPECT_EQ(AddSaturating(TimePoint::max(), 1s), TimePoint::max());
  EXPECT_EQ(AddSaturating(TimePoint::min(), -1s), TimePoint::min());
  EXPECT_EQ(AddSaturating(TimePoint(5s), -2s), TimePoint(3s));
  EXPECT_EQ(RoundToSecond(TimePoint(1499ms)), TimePoint(1s));
  EXPECT_EQ(RoundToSecond(TimePoint(1500ms)), TimePoint(2s));
  // Halves round away from zero in both directions.
  EXPECT_EQ(RoundToSecond(TimePoint(-1500ms)), TimePoint(-2s));
  EXPECT_EQ(RoundToSecond(TimePoint(-1499ms)), TimePoint(-1s));
  EXPECT_EQ(RoundToSecond(TimePoint::max()), TimePoint::max());
  EXPECT_EQ(RoundToSecond(TimePoint::min()), TimePoint::min());
}

}  // namespace
}  // namespace thraxel::resources
