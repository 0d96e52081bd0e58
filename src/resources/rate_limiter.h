#pragma once

#include <chrono>
#include <mutex>

namespace thraxel {

// Gives at most N passes a second.
//
// Passes are spaced by 1 s / N. The first pass never waits. Without catch-up a
// caller that comes late earns no credit: the next pass is again at least one
// interval after this one. With catch-up (the pollers' default) a late caller may
// take the following passes early until it has caught up with at most
// kCatchUpPasses intervals of lateness (100 ms at 100 passes a second).
// A rate of 0 or less never waits.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kCatchUpPasses = 10;

  enum class CatchUp { kNone, kAllowed };

  explicit RateLimiter(int passesPerSecond, CatchUp catchUp = CatchUp::kNone);
  // Passes spaced by `interval` (zero or less never waits).
  RateLimiter(Clock::duration interval, CatchUp catchUp);

  // Blocks until the next pass and returns its time.
  Clock::time_point Take();

  // Books the next pass for a caller that will wait itself (for example a job on
  // the scheduler) and returns when it is due.
  Clock::time_point Reserve(Clock::time_point now);

  Clock::duration Interval() const { return interval_; }

 private:
  const Clock::duration interval_;
  const Clock::duration maxSlack_;
  std::mutex mutex_;
  bool started_ = false;
  Clock::time_point last_;
  Clock::duration sleepFor_{0};
};

}  // namespace thraxel
