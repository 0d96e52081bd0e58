#include "resources/observer/observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resources/observer/observable_impl.h"
#include "resources/one_shot_event.h"
#include "resources/scheduler.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "watcher_lines.h"

namespace thraxel::observer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using thraxel::testing::LateLine;
using thraxel::testing::ThreadCount;

// One Next on a thread of its own, so that a test can see whether it blocks.
class NextCall {
 public:
  explicit NextCall(std::shared_ptr<Watcher> watcher)
      : thread_([this, watcher = std::move(watcher)] {
          watcher->Next();
          returned_.Set();
        }) {}
  bool ReturnedWithin(Clock::duration timeout) { return returned_.WaitFor(timeout); }

 private:
  OneShotEvent returned_;
  std::jthread thread_;
};

TEST(ObservableTest, FirstNextReturnsWithoutUpdateAfterOneInterval) {
  struct Case {
    int maxRate;
    Clock::duration interval;
  };
  const std::vector<Case> cases = {{0, 0ms}, {-1, 0ms}, {5, 200ms}, {10, 100ms}};
  std::vector<Clock::duration> elapsed(cases.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      threads.emplace_back([&, i] {
        auto observable = NewObservable();
        Clock::time_point start = Clock::now();
        auto watcher = observable->Watch(cases[i].maxRate, "first");
        watcher->Next();
        elapsed[i] = Clock::now() - start;
        watcher->Close();
      });
    }
  }
  // Every Next returned (no update ever comes, so one that waited for an update
  // would hang the test), and none before its interval.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("maxRate " + std::to_string(cases[i].maxRate));
    EXPECT_GE(elapsed[i], cases[i].interval);
  }
}

TEST(ObservableTest, UpdatesBetweenTwoNextsAreMergedIntoOne) {
  auto observable = NewObservable();
  auto watcher = observable->Watch(0, "merged");
  watcher->Next();  // the creation mark
  for (int i = 0; i < 5; ++i) observable->Updated();
  {
    NextCall merged(watcher);
    EXPECT_TRUE(merged.ReturnedWithin(1s));
  }
  NextCall next(watcher);
  EXPECT_FALSE(next.ReturnedWithin(150ms)) << "five updates were delivered more than once";
  observable->Updated();
  EXPECT_TRUE(next.ReturnedWithin(1s));
  watcher->Close();
}

TEST(ObservableTest, UpdatedReleasesABlockedConsumerAndLeavesNoMark) {
  auto observable = NewObservable();
  auto watcher = observable->Watch(0, "blocked");
  watcher->Next();
  {
    NextCall blocked(watcher);
    ASSERT_FALSE(blocked.ReturnedWithin(100ms));
    observable->Updated();
    EXPECT_TRUE(blocked.ReturnedWithin(1s));
  }
  NextCall after(watcher);
  EXPECT_FALSE(after.ReturnedWithin(150ms)) << "the release left a dirty mark behind";
  watcher->Close();
  EXPECT_TRUE(after.ReturnedWithin(1s));
}

TEST(ObservableTest, TightLoopUnderContinuousUpdatesKeepsTheMaximumRate) {
  auto observable = NewObservable();
  std::atomic<bool> stop{false};
  std::jthread producer([&] {
    while (!stop) {
      observable->Updated();
      std::this_thread::sleep_for(200us);
    }
  });
  // Two consumers of rate 5: one loops from the start, one comes 500 ms late and
  // must earn no credit for the passes it missed.
  struct Run {
    Clock::duration lateBy;
    Clock::time_point start;
    std::vector<Clock::time_point> returns;
  };
  std::vector<Run> runs = {{0ms, {}, {}}, {500ms, {}, {}}};
  {
    std::vector<std::jthread> consumers;
    for (Run& run : runs) {
      consumers.emplace_back([&observable, &run] {
        run.start = Clock::now();
        auto watcher = observable->Watch(5, "rate5");
        std::this_thread::sleep_for(run.lateBy);
        while (Clock::now() - run.start < 1050ms + run.lateBy) {
          watcher->Next();
          run.returns.push_back(Clock::now());
        }
        watcher->Close();
      });
    }
  }
  stop = true;

  for (const Run& run : runs) {
    SCOPED_TRACE("late by " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(run.lateBy).count()));
    const auto& returns = run.returns;
    ASSERT_GE(returns.size(), 3u);
    // Once the consumer calls, the k-th further return comes no earlier than k
    // intervals later: no burst, no catching up.
    const Clock::time_point first = run.lateBy == 0ms ? run.start : returns[0];
    const std::size_t from = run.lateBy == 0ms ? 0 : 1;
    for (std::size_t k = from; k < returns.size(); ++k) {
      EXPECT_GE(returns[k] - first, (k + 1 - from) * 200ms - 5ms) << "return " << k;
      if (k > 0) {
        EXPECT_GE(returns[k] - returns[k - 1], 150ms) << "return " << k;
      }
    }
  }
}

TEST(ObservableTest, LateConsumerIsWarnedOncePerMark) {
  testing::LogCapture log;
  auto observable = std::make_shared<detail::ObservableImpl>();
  auto late = observable->Watch(0, "late");      // consumes its creation mark, then stops
  auto fresh = observable->Watch(0, "fresh");    // never calls Next
  auto prompt = observable->Watch(0, "prompt");  // keeps calling Next
  auto closed = observable->Watch(0, "closed");  // closed while dirty
  auto dropped = observable->Watch(0, "dropped");
  late->Next();
  closed->Close();
  dropped.reset();
  std::jthread consumer([&] {
    while (true) {
      prompt->Next();
      if (log.Contains(LateLine("fresh"))) break;
    }
  });

  EXPECT_EQ(observable->WatcherCount(), 5u);
  Clock::time_point firstUpdate = Clock::now();
  observable->Updated();
  EXPECT_EQ(observable->WatcherCount(), 3u) << "closed and dropped watchers stay listed";

  std::atomic<bool> stop{false};
  std::jthread producer([&] {
    while (!stop) {
      observable->Updated();
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(log.WaitFor(LateLine("late")));
  EXPECT_GE(Clock::now() - firstUpdate, 1s);
  ASSERT_TRUE(log.WaitFor(LateLine("fresh")));
  std::this_thread::sleep_for(300ms);  // more updates on the same marks
  stop = true;
  producer.join();
  consumer.join();

  EXPECT_EQ(log.Count(LateLine("late")), 1u);
  EXPECT_EQ(log.Count(LateLine("fresh")), 1u);
  EXPECT_EQ(log.Count(LateLine("prompt")), 0u);
  EXPECT_EQ(log.Count(LateLine("closed")), 0u);
  EXPECT_EQ(log.Count(LateLine("dropped")), 0u);

  // The mark is still there after the warning, and Next clears it.
  {
    NextCall pending(late);
    EXPECT_TRUE(pending.ReturnedWithin(100ms));
  }
  NextCall idle(late);
  EXPECT_FALSE(idle.ReturnedWithin(100ms));
  late->Close();
  EXPECT_TRUE(idle.ReturnedWithin(1s));
  fresh->Close();
  prompt->Close();
}

TEST(ObservableTest, ConsumedMarkIsNeverWarnedAbout) {
  testing::LogCapture log;
  auto observable = NewObservable();
  auto watcher = observable->Watch(0, "quick");
  watcher->Next();
  observable->Updated();
  std::this_thread::sleep_for(500ms);
  watcher->Next();  // consumes the mark half-way to its deadline
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(log.Count(LateLine("quick")), 0u);
  watcher->Close();
}

// Each mark has its own second, also when marks follow each other closely
// and the watcher has been dirty, mark after mark, for longer than that.
TEST(ObservableTest, EachMarkGetsItsOwnSecond) {
  testing::LogCapture log;
  auto observable = NewObservable();
  auto watcher = observable->Watch(0, "marks");
  watcher->Next();
  for (int i = 0; i < 3; ++i) {
    observable->Updated();
    std::this_thread::sleep_for(500ms);
    watcher->Next();  // consumed half-way to its deadline
  }
  EXPECT_EQ(log.Count(LateLine("marks")), 0u);

  const Clock::time_point lastMark = Clock::now();
  observable->Updated();
  ASSERT_TRUE(log.WaitFor(LateLine("marks")));
  EXPECT_GE(Clock::now() - lastMark, 1s);
  EXPECT_EQ(log.Count(LateLine("marks")), 1u);
  watcher->Close();
}

TEST(ObservableTest, CloseReleasesABlockedConsumerAndLaterNextsReturnAtOnce) {
  auto observable = NewObservable();
  auto watcher = observable->Watch(0, "close");
  watcher->Next();
  {
    NextCall blocked(watcher);
    ASSERT_FALSE(blocked.ReturnedWithin(100ms));
    watcher->Close();
    EXPECT_TRUE(blocked.ReturnedWithin(1s));
  }
  for (int i = 0; i < 3; ++i) {
    NextCall later(watcher);
    EXPECT_TRUE(later.ReturnedWithin(1s));
  }
}

TEST(ObservableTest, SecondCloseIsOnlyLogged) {
  testing::LogCapture log;
  auto observable = std::make_shared<detail::ObservableImpl>();
  auto watcher = observable->Watch(0, "twice");
  auto other = observable->Watch(0, "other");
  watcher->Close();
  EXPECT_EQ(log.Count("Closing already closed watcher"), 0u);
  watcher->Close();
  EXPECT_EQ(log.Count("Closing already closed watcher with alias: twice"), 1u);
  NextCall next(watcher);
  EXPECT_TRUE(next.ReturnedWithin(1s));
  observable->Updated();
  EXPECT_EQ(observable->WatcherCount(), 1u);
  other->Next();
  other->Close();
}

TEST(ObservableTest, NoThreadPerUpdateOrDirtyMark) {
  Scheduler::Shared();
  auto observable = NewObservable();
  {
    auto warmUp = observable->Watch(0, "warm-up");
    warmUp->Next();
    warmUp->Close();
  }
  const std::size_t before = ThreadCount();
  std::vector<std::shared_ptr<Watcher>> watchers;
  for (int i = 0; i < 200; ++i) watchers.push_back(observable->Watch(0, "many"));  // 200 marks
  for (int i = 0; i < 1000; ++i) observable->Updated();
  EXPECT_EQ(ThreadCount(), before);
  for (auto& w : watchers) w->Next();
  observable->Updated();  // 200 new marks
  EXPECT_EQ(ThreadCount(), before);
  for (auto& w : watchers) w->Close();
}

// Publishers, a consumer, and watchers coming and going at the same time: the
// consumer always sees the last state (no lost wake-up) and nothing races.
TEST(ObservableTest, ConsumerAlwaysSeesTheLastState) {
  constexpr int kUpdates = 20000;
  auto observable = NewObservable();
  std::atomic<int> a{0};
  std::atomic<int> b{0};
  auto watcher = observable->Watch(0, "stress");
  OneShotEvent caughtUp;
  std::jthread consumer([&] {
    while (a.load() < kUpdates || b.load() < kUpdates) watcher->Next();
    caughtUp.Set();
  });
  std::atomic<bool> stop{false};
  std::jthread churn([&] {
    while (!stop) {
      auto w = observable->Watch(0, "churn");
      w->Next();
      observable->Updated();
      w->Close();
    }
  });
  auto publish = [&](std::atomic<int>& counter) {
    for (int i = 1; i <= kUpdates; ++i) {
      counter.store(i);
      observable->Updated();
      if (i % 1000 == 0) std::this_thread::yield();
    }
  };
  {
    std::jthread p1([&] { publish(a); });
    std::jthread p2([&] { publish(b); });
  }
  const bool ok = caughtUp.WaitFor(thraxel::testing::kHangLimit);
  stop = true;
  watcher->Close();  // releases the consumer if it lost a wake-up
  EXPECT_TRUE(ok) << "the consumer missed the last update";
}

}  // namespace
}  // namespace thraxel::observer
