/*
 * Shows Result and Status holding either a value or an Error: success gives an empty Message,
 * failure exposes its text and makes value_or fall back.
 */
#include "resources/error.h"

#include <gtest/gtest.h>

namespace thraxel {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd value");
  return v / 2;
}

TEST(ResultTest, CarriesValueOrMessage) {
  auto ok = Half(4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  EXPECT_EQ(ok.Message(), "");
  auto bad = Half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "odd value");
  EXPECT_EQ(bad.value_or(-1), -1);

  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = Error("nope");
  EXPECT_EQ(failed.Message(), "nope");
}

}  // namespace
}  // namespace thraxel
