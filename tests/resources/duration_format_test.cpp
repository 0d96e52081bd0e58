/*
 * Checks FormatDuration against nanosecond counts: ns below 1 µs, then µs, ms or s with trailing
 * zeros dropped; minutes and hours keep zero parts, as 7201 s gives 2h0m1s; negatives get a minus.
 */
#include "resources/duration_format.h"

#include <gtest/gtest.h>

namespace thraxel {
namespace {

TEST(FormatDurationTest, UnitsAndFractions) {
  using std::chrono::nanoseconds;
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5µs"},
      {250000000, "250ms"},
      {1000000000, "1s"},
      {3000412000, "3.000412s"},
      {62500000000, "1m2.5s"},
      {7201000000000, "2h0m1s"},
      {-1500000000, "-1.5s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(FormatDuration(nanoseconds(ns)), text) << ns;
}

}  // namespace
}  // namespace thraxel
