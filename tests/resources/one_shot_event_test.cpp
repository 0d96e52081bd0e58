/*
 * Checks that one Set releases every thread blocked in Wait, that only the first Set reports a
 * change, and that the event then stays set, so later waits return at once.
 */
#include "resources/one_shot_event.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace thraxel {
namespace {

using namespace std::chrono_literals;

TEST(OneShotEventTest, ReleasesEveryWaiterAndStaysSet) {
  OneShotEvent event;
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&] {
      event.Wait();
      ++released;
    });
  }
  // Before Set, a timed wait runs out and returns false.
  EXPECT_FALSE(event.WaitFor(30ms));
  EXPECT_TRUE(event.Set());
  EXPECT_FALSE(event.Set());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 5);
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.WaitFor(0ms));
}

}  // namespace
}  // namespace thraxel
