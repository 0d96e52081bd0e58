#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace thraxel {

// A signal that is raised once and stays raised; any number of tasks can wait
// for it. Setting it again has no effect.
class OneShotEvent {
 public:
  using Clock = std::chrono::steady_clock;

  OneShotEvent() = default;
  OneShotEvent(const OneShotEvent&) = delete;
  OneShotEvent& operator=(const OneShotEvent&) = delete;

  // Raises the event; returns true for the call that raised it.
  bool Set() {
    std::lock_guard lock(mutex_);
    if (set_) return false;
    set_ = true;
    cv_.notify_all();
    return true;
  }

  bool IsSet() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  void Wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return set_; });
  }

  // True when the event was raised within the time.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

  bool WaitUntil(Clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace thraxel
