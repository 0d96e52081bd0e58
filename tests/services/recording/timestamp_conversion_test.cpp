/*
 * Checks the split of a TimePoint into whole Unix seconds and nanoseconds, both as a UnixTime pair
 * and as a protobuf Timestamp, and the way back. Seconds are floored, so nanos stay in
 * 0..999'999'999, and a time built from parts beyond the range of TimePoint clamps to
 * TimePoint::min() or max() instead of wrapping.
 */
#include "services/recording/timestamp_conversion.h"

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <limits>

#include "test_times.h"

namespace thraxel::recording {
namespace {

using resources::TimePoint;

using testing::AtNanos;

TEST(TimestampConversionTest, TimePointsBecomeSecondsAndNanos) {
  struct Case {
    TimePoint time;
    int64_t seconds;
    int32_t nanos;
  };
  // Negative times floor: -1'500'000'000 ns becomes -2 s plus 500'000'000 ns, and TimePoint::max()
  // splits into 9'223'372'036 s and 854'775'807 ns.
  const Case cases[] = {
      {AtNanos(0), 0, 0},
      {AtNanos(1), 0, 1},
      {AtNanos(-1), -1, 999'999'999},
      {AtNanos(1'700'000'000'123'456'789), 1'700'000'000, 123'456'789},
      {AtNanos(-1'500'000'000), -2, 500'000'000},
      {TimePoint::max(), 9'223'372'036, 854'775'807},
      {kZeroTimePoint, kZeroTimeUnixSeconds, 0},
  };
  for (const Case& c : cases) {
    const UnixTime unix = ToUnixTime(c.time);
    EXPECT_EQ(unix.seconds, c.seconds);
    EXPECT_EQ(unix.nanos, c.nanos);
    EXPECT_EQ(FromUnixTime(unix.seconds, unix.nanos), c.time);

    google::protobuf::Timestamp timestamp;
    ToProto(c.time, &timestamp);
    EXPECT_EQ(timestamp.seconds(), c.seconds);
    EXPECT_EQ(FromProto(timestamp), c.time);
  }
}

TEST(TimestampConversionTest, OutOfRangeTimesAreClampedAndNanosCarry) {
  EXPECT_EQ(FromUnixTime(kZeroTimeUnixSeconds, 0), kZeroTimePoint);
  EXPECT_EQ(FromUnixTime(std::numeric_limits<int64_t>::min(), -1), TimePoint::min());
  EXPECT_EQ(FromUnixTime(std::numeric_limits<int64_t>::max(), 999'999'999), TimePoint::max());
  EXPECT_EQ(FromUnixTime(253'402'300'799, 0), TimePoint::max());  // year 9999
  // Nanos beyond one second carry into the seconds: 10 s plus 1'500'000'000 ns is 11.5 s, and 10 s
  // minus 1 ns is 9'999'999'999 ns.
  EXPECT_EQ(FromUnixTime(10, 1'500'000'000), AtNanos(11'500'000'000));
  EXPECT_EQ(FromUnixTime(10, -1), AtNanos(9'999'999'999));
  // A default Timestamp, zero seconds and zero nanos, maps to TimePoint{}.
  EXPECT_EQ(FromProto(google::protobuf::Timestamp()), TimePoint{});
}

}  // namespace
}  // namespace thraxel::recording
