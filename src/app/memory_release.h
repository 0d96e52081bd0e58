#pragma once

#include <chrono>

#include "resources/scheduler.h"

namespace thraxel::app {

// Hands memory the allocator keeps after a burst of work (the rows of a long
// test's query, large pages of samples) back to the system every `period`.
// glibc keeps what a thread freed in that thread's arena, so without this a
// Core that once served a few large queries stays at that peak for good.
class MemoryRelease {
 public:
  static constexpr std::chrono::seconds kPeriod{30};

  explicit MemoryRelease(Scheduler& scheduler, Scheduler::Clock::duration period = kPeriod);

 private:
  Timer timer_;
};

}  // namespace thraxel::app
