/*
 * Drives RateLimiter with explicit time points to check when each pass is due, with and without
 * catch-up, then checks that rate zero never spaces passes and that Take really sleeps.
 */
#include "resources/rate_limiter.h"

#include <gtest/gtest.h>

namespace thraxel {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// The limiter is driven with explicit times so these cases are exact.
struct ReserveCase {
  const char* name;
  RateLimiter::CatchUp catchUp;
  std::vector<int> callsMs;     // when each caller asks, from the start
  std::vector<int> expectedMs;  // when each pass is due
};

TEST(RateLimiterTest, PassTimes) {
  // In the catch-up cases, a call at 50 ms is 40 ms past the pass due at 10, which earns four
  // missed intervals, so five passes share 50 and spacing resumes at 60; at 500 the 49 missed
  // intervals are capped at ten, giving eleven passes at 500.
  const std::vector<ReserveCase> cases = {
      {"first pass at once, then one interval apart", RateLimiter::CatchUp::kNone, {0, 0, 0}, {0, 10, 20}},
      {"late caller earns no credit", RateLimiter::CatchUp::kNone, {0, 50, 50, 50}, {0, 50, 60, 70}},
      {"late caller catches up",
       RateLimiter::CatchUp::kAllowed,
       {0, 50, 50, 50, 50, 50, 50},
       {0, 50, 50, 50, 50, 50, 60}},
      {"catch-up is capped at ten intervals",
       RateLimiter::CatchUp::kAllowed,
       {0, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500},
       {0, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 510}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rate of 100 gives a 10 ms interval: calls at 0, 0, 0 are due at 0, 10, 20.
    RateLimiter limiter(100, c.catchUp);
    Clock::time_point start{};
    for (size_t i = 0; i < c.callsMs.size(); ++i) {
      auto due = limiter.Reserve(start + std::chrono::milliseconds(c.callsMs[i]));
      EXPECT_EQ(due - start, std::chrono::milliseconds(c.expectedMs[i])) << "pass " << i;
    }
  }
}

TEST(RateLimiterTest, ZeroRateNeverWaits) {
  RateLimiter limiter(0);
  Clock::time_point t{};
  // Rate zero returns the asked time itself, with no spacing between passes.
  EXPECT_EQ(limiter.Reserve(t), t);
  EXPECT_EQ(limiter.Reserve(t), t);
}

TEST(RateLimiterTest, TakeSleepsUntilTheNextPass) {
  RateLimiter limiter(20);  // 50 ms
  auto first = limiter.Take();
  auto second = limiter.Take();
  EXPECT_GE(second - first, 50ms);
  // Take returns the pass time only once the clock has reached it.
  EXPECT_GE(Clock::now(), second);
}

}  // namespace
}  // namespace thraxel
