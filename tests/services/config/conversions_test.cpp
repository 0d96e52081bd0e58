#include "services/config/conversions.h"

#include <gtest/gtest.h>

#include "resources/time_point.h"

namespace thraxel::config {
namespace {

Transformation At(resources::TimePoint t) {
  auto made = NewTransformation({.id = "T", .createTime = t});
  EXPECT_TRUE(made.ok());
  return *made;
}

// Creation times are written with the Core's one zero time point and its
// conversion: exact for real times, so they read back unchanged.
TEST(TransformationConversionTest, CreationTimesRoundTripExactly) {
  for (const resources::TimePoint t :
       {resources::TimePoint{}, resources::TimePoint(std::chrono::nanoseconds(-1)), resources::kEarliestTimePoint,
        resources::TimePoint::max(), resources::TimePoint(std::chrono::nanoseconds(1700000000123456789))}) {
    const pb::Transformation m = ToPb(At(t));
    const resources::UnixTime unix = resources::ToUnixTime(t);
    EXPECT_EQ(m.create_time().seconds(), unix.seconds);
    EXPECT_EQ(m.create_time().nanos(), unix.nanos);
    auto back = TransformationFromPb(m);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->CreateTime(), t);
  }
}

}  // namespace
}  // namespace thraxel::config
