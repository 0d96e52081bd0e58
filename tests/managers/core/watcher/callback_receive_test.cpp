// Listeners read by a consumer without a task of its own: announcements,
// initial values before live ones, a bounded backlog instead of waiting, and
// the end of the stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "managers/core/watcher/watch.h"
#include "support/log_capture.h"

namespace thraxel::watcher {
namespace {

using namespace std::chrono_literals;
constexpr auto kHangLimit = 30s;

// Counts announcements and lets the test wait for them.
class Announcements {
 public:
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool WaitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangLimit, [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

std::vector<int> TakeAll(ValueStream<int>& stream) {
  std::vector<int> values;
  while (auto value = stream.TryReceive()) values.push_back(*value);
  return values;
}

TEST(CallbackReceiveTest, InitialThenLiveValuesInOrder) {
  auto watch = NewWatch<int>();
  auto listener = watch->NewListener({1, 2}, "test");
  Announcements ready;
  listener->Stream().OnReady(ready.Callback());
  EXPECT_GE(ready.Count(), 1);  // at once
  EXPECT_EQ(TakeAll(listener->Stream()), (std::vector<int>{1, 2}));
  EXPECT_FALSE(listener->Stream().Ended());

  const int before = ready.Count();
  watch->Submit(3);
  watch->Submit(4);
  ASSERT_TRUE(ready.WaitFor(before + 2));
  EXPECT_EQ(TakeAll(listener->Stream()), (std::vector<int>{3, 4}));
  EXPECT_FALSE(listener->Stream().TryReceive().has_value());
}

TEST(CallbackReceiveTest, SlowConsumerDoesNotHoldUpTheWatch) {
  ::thraxel::testing::LogCapture log;
  auto watch = NewWatch<int>();
  auto listener = watch->NewListener({}, "slow");
  Announcements ready;
  listener->Stream().OnReady(ready.Callback());
  // Nobody takes anything: the backlog fills, later values are skipped for this
  // listener, and Submit never waits for it.
  const int total = 70;
  for (int i = 0; i < total; ++i) watch->Submit(i);
  ASSERT_TRUE(log.WaitFor("Listener blocked. Alias: slow",
                          std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit), 6));
  const auto values = TakeAll(listener->Stream());
  ASSERT_EQ(values.size(), 64U);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(values[static_cast<size_t>(i)], i);
  EXPECT_EQ(log.Count("Listener should not be blocked."), 0U);
}

TEST(CallbackReceiveTest, EndsWhenTheWatchEndsAfterTheLastValue) {
  auto watch = NewWatch<int>();
  auto listener = watch->NewListener({7}, "test");
  Announcements ready;
  listener->Stream().OnReady(ready.Callback());
  const int before = ready.Count();
  watch->Close();
  ASSERT_TRUE(ready.WaitFor(before + 1));    // the end is announced
  EXPECT_FALSE(listener->Stream().Ended());  // 7 is still waiting
  EXPECT_EQ(TakeAll(listener->Stream()), std::vector<int>{7});
  EXPECT_TRUE(listener->Stream().Ended());
}

TEST(CallbackReceiveTest, ClosedListenerHasEnded) {
  auto watch = NewWatch<int>();
  auto listener = watch->NewListener({1}, "test");
  Announcements ready;
  listener->Stream().OnReady(ready.Callback());
  listener->Close();
  EXPECT_TRUE(listener->Stream().Ended());
  EXPECT_FALSE(listener->Stream().TryReceive().has_value());
  watch->Submit(2);  // does not wait for the closed listener
}

}  // namespace
}  // namespace thraxel::watcher
