/*
 * Reserve keeps a running balance, sleepFor_, of how far the caller is ahead of the spacing and
 * returns the time the next pass is due. Take books the pass first and only then sleeps until it.
 */
#include "resources/rate_limiter.h"

#include <thread>

namespace thraxel {

namespace {
RateLimiter::Clock::duration IntervalFor(int passesPerSecond) {
  if (passesPerSecond <= 0) return RateLimiter::Clock::duration::zero();
  // Truncating division: 3 passes a second gives 333333333 ns.
  return std::chrono::nanoseconds(1000000000LL / passesPerSecond);
}
}  // namespace

RateLimiter::RateLimiter(int passesPerSecond, CatchUp catchUp)
    : interval_(IntervalFor(passesPerSecond)),
      maxSlack_(catchUp == CatchUp::kAllowed ? interval_ * kCatchUpPasses : Clock::duration::zero()) {}

RateLimiter::RateLimiter(Clock::duration interval, CatchUp catchUp)
    : interval_(interval > Clock::duration::zero() ? interval : Clock::duration::zero()),
      maxSlack_(catchUp == CatchUp::kAllowed ? interval_ * kCatchUpPasses : Clock::duration::zero()) {}

RateLimiter::Clock::time_point RateLimiter::Reserve(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (interval_ == Clock::duration::zero()) return now;
  if (!started_) {
    started_ = true;
    last_ = now;
    return now;
  }
  // With a 10 ms interval and the last pass at 0, a call at 4 ms is due at 10 ms; a call at 25 ms
  // leaves -15 ms of credit and passes at once.
  sleepFor_ += interval_ - (now - last_);
  // Without catch-up maxSlack_ is zero, so lateness earns no credit.
  if (sleepFor_ < -maxSlack_) sleepFor_ = -maxSlack_;
  if (sleepFor_ > Clock::duration::zero()) {
    // last_ becomes the due time, so the next interval counts from when this pass is actually
    // given.
    last_ = now + sleepFor_;
    sleepFor_ = Clock::duration::zero();
    return last_;
  }
  last_ = now;
  return now;
}

RateLimiter::Clock::time_point RateLimiter::Take() {
  // Booking first means concurrent callers get passes one interval apart.
  Clock::time_point due = Reserve(Clock::now());
  std::this_thread::sleep_until(due);
  return due;
}

}  // namespace thraxel
