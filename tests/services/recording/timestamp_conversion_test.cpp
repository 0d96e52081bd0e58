#include "services/recording/timestamp_conversion.h"

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <limits>

namespace thraxel::recording {
namespace {

using resources::TimePoint;

TimePoint At(int64_t ns) { return TimePoint(std::chrono::nanoseconds(ns)); }

TEST(TimestampConversionTest, TimePointsBecomeSecondsAndNanos) {
  struct Case {
    TimePoint time;
    int64_t seconds;
    int32_t nanos;
  };
  const Case cases[] = {
      {At(0), 0, 0},
      {At(1), 0, 1},
      {At(-1), -1, 999'999'999},
      {At(1'700'000'000'123'456'789), 1'700'000'000, 123'456'789},
      {At(-1'500'000'000), -2, 500'000'000},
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
  EXPECT_EQ(FromUnixTime(10, 1'500'000'000), At(11'500'000'000));
  EXPECT_EQ(FromUnixTime(10, -1), At(9'999'999'999));
  EXPECT_EQ(FromProto(google::protobuf::Timestamp()), TimePoint{});
}

}  // namespace
}  // namespace thraxel::recording
