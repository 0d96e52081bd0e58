#include "app/memory_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace thraxel::app {

MemoryRelease::MemoryRelease(Scheduler& scheduler, Scheduler::Clock::duration period) {
#if defined(__GLIBC__)
  // A few milliseconds at most: the arenas' free lists are walked once.
  timer_ = scheduler.Every(period, [] { ::malloc_trim(0); });
#else
  (void)scheduler;
  (void)period;
#endif
}

}  // namespace thraxel::app
