#pragma once

#include <chrono>
#include <cstdint>

namespace thraxel::emulator {

// The board's clock: microseconds since 1970-01-01 00:00:00 UTC, running from
// the host's steady clock so that it never jumps with the host's wall clock.
// It may run fast or slow by `driftPpm`. Not thread-safe; the board's lock
// guards it.
class BoardClock {
 public:
  using Steady = std::chrono::steady_clock;

  BoardClock() = default;
  BoardClock(int64_t nowUs, double driftPpm) { Set(nowUs, Steady::now(), driftPpm); }

  // The clock reads `timeUs` at the steady instant `at`.
  void Set(int64_t timeUs, Steady::time_point at, double driftPpm) {
    baseUs_ = timeUs;
    baseSteady_ = at;
    rate_ = 1.0 + driftPpm * 1e-6;
  }
  void Set(int64_t timeUs, Steady::time_point at) { Set(timeUs, at, (rate_ - 1.0) * 1e6); }

  int64_t At(Steady::time_point t) const {
    const auto elapsed = std::chrono::duration<double, std::micro>(t - baseSteady_).count();
    return baseUs_ + static_cast<int64_t>(elapsed * rate_);
  }
  int64_t NowUs() const { return At(Steady::now()); }

  // The steady instant at which the clock reads `timeUs`.
  Steady::time_point When(int64_t timeUs) const {
    const double elapsedUs = static_cast<double>(timeUs - baseUs_) / rate_;
    return baseSteady_ +
           std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double, std::micro>(elapsedUs));
  }

  // The host's wall clock in microseconds since 1970.
  static int64_t WallNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  int64_t baseUs_ = 0;
  Steady::time_point baseSteady_{};
  double rate_ = 1.0;
};

}  // namespace thraxel::emulator
