/*
 * Checks that the cache compiles each formula text once, keeps failed compilations too, and
 * empties itself when a new text would go past its capacity.
 */
#include "managers/core/formula/formula_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "managers/core/formula/evaluate.h"

namespace thraxel::formula {
namespace {

TEST(FormulaCache, CompilesEachTextOnceAndRemembersErrors) {
  FormulaCache cache;
  const auto first = cache.Get("a * 2");
  // A std::string key finds the same cached entry as the literal. "a" reads the first parameter,
  // so {4} gives 8.
  EXPECT_EQ(cache.Get(std::string("a * 2")), first);
  ASSERT_TRUE(first->ok());
  const double params[] = {4};
  EXPECT_EQ(Evaluate(first->value(), params).value_or(0), 8.0f);

  const auto broken = cache.Get("a *");
  ASSERT_FALSE(broken->ok());
  EXPECT_EQ(broken->error().Message(), "unexpected end of formula");
  EXPECT_EQ(cache.Get("a *"), broken);
  EXPECT_EQ(cache.Size(), 2u);
}

TEST(FormulaCache, StartsOverWhenFull) {
  FormulaCache cache(2);
  const auto one = cache.Get("1");
  (void)cache.Get("2");
  (void)cache.Get("3");
  // With capacity 2, the third text clears the cache, leaving only "3".
  EXPECT_EQ(cache.Size(), 1u);
  const auto again = cache.Get("1");
  EXPECT_NE(again, one);  // compiled anew
  ASSERT_TRUE(again->ok());
  EXPECT_EQ(Evaluate(again->value(), {}).value_or(0), 1.0f);
}

}  // namespace
}  // namespace thraxel::formula
