#include "app/memory_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace thraxel::app {
namespace {

constexpr int kArenas = 2;
constexpr int kMappedBlockBytes = 64 * 1024;

}  // namespace

void MemoryRelease::ConfigureAllocator() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kArenas);
  // Blocks of this size and more (a query's read buffers, a page of rows on
  // its way to a client) are mapped for themselves and go back to the system
  // when freed. Set once, the threshold also stops glibc from raising it after
  // each large block freed, which would leave the next ones in the arenas.
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
#endif
}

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
