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

  // Sets the allocator up for a long-running process with many threads: two
  // arenas shared by every thread rather than up to eight per core (each
  // keeping pages that a few long-lived blocks pin, so the resident memory
  // crept up for as long as the Core ran), and large blocks mapped for
  // themselves. Call it first thing in main: glibc fixes the number of arenas
  // when a thread first needs one of its own.
  static void ConfigureAllocator();

  explicit MemoryRelease(Scheduler& scheduler, Scheduler::Clock::duration period = kPeriod);

 private:
  Timer timer_;
};

}  // namespace thraxel::app
