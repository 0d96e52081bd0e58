// The callback form of a watcher: runs on the shared scheduler, paced and
// merged as a consumer looping over Next, one run at a time, and nothing runs
// after Unsubscribe returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "resources/observer/observable.h"
#include "resources/one_shot_event.h"
#include "resources/scheduler.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "watcher_lines.h"

namespace thraxel::observer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using thraxel::testing::Eventually;

// A limit for a hang only.
constexpr auto kHang = thraxel::testing::kHangLimit;

using thraxel::testing::LateLine;
using thraxel::testing::ThreadCount;

// Counts runs and remembers when each started.
struct Runs {
  std::mutex mutex;
  std::vector<Clock::time_point> at;
  std::atomic<int> count{0};
  void Add() {
    {
      std::lock_guard lock(mutex);
      at.push_back(Clock::now());
    }
    count.fetch_add(1);
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lock(mutex);
    return at;
  }
};

TEST(SubscriptionTest, FirstRunComesWithoutUpdateOneIntervalAfterWatch) {
  struct Case {
    int maxRate;
    Clock::duration interval;
  };
  for (const Case& c : std::vector<Case>{{0, 0ms}, {5, 200ms}, {10, 100ms}}) {
    SCOPED_TRACE("maxRate " + std::to_string(c.maxRate));
    auto observable = NewObservable();
    Runs runs;
    const Clock::time_point start = Clock::now();
    auto subscription = observable->Subscribe(c.maxRate, "first", [&] { runs.Add(); });
    ASSERT_TRUE(Eventually([&] { return runs.count.load() == 1; }));
    EXPECT_GE(runs.Times()[0] - start, c.interval);
  }
}

TEST(SubscriptionTest, UpdatesBeforeARunAreMergedIntoOne) {
  auto observable = NewObservable();
  OneShotEvent firstRunning;
  OneShotEvent goOn;
  Runs runs;
  auto subscription = observable->Subscribe(0, "merged", [&] {
    runs.Add();
    if (runs.count.load() == 1) {
      firstRunning.Set();
      goOn.Wait();
    }
  });
  ASSERT_TRUE(firstRunning.WaitFor(kHang));
  for (int i = 0; i < 5; ++i) observable->Updated();  // while the first run is in progress
  goOn.Set();
  ASSERT_TRUE(Eventually([&] { return runs.count.load() >= 2; }));
  // A marker update: the run it causes is the third only if the five were one.
  observable->Updated();
  ASSERT_TRUE(Eventually([&] { return runs.count.load() >= 3; }));
  subscription->Unsubscribe();
  EXPECT_EQ(runs.count.load(), 3);
}

TEST(SubscriptionTest, ContinuousUpdatesRunNoCloserThanTheInterval) {
  auto observable = NewObservable();
  Runs runs;
  std::atomic<bool> stop{false};
  std::jthread producer([&] {
    while (!stop) {
      observable->Updated();
      std::this_thread::sleep_for(200us);
    }
  });
  const Clock::time_point start = Clock::now();
  auto subscription = observable->Subscribe(10, "rate10", [&] { runs.Add(); });
  ASSERT_TRUE(Eventually([&] { return runs.count.load() >= 5; }));
  subscription.reset();
  stop = true;
  const std::vector<Clock::time_point> times = runs.Times();
  // The k-th run comes no earlier than k + 1 intervals after Watch: no burst,
  // and each no closer than one interval to the one before.
  for (std::size_t k = 0; k < times.size(); ++k) {
    EXPECT_GE(times[k] - start, (k + 1) * 100ms) << "run " << k;
    if (k > 0) {
      EXPECT_GE(times[k] - times[k - 1], 100ms) << "run " << k;
    }
  }
}

TEST(SubscriptionTest, RunsOfOneSubscriptionNeverOverlap) {
  auto observable = NewObservable();
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> count{0};
  auto subscription = observable->Subscribe(0, "serial", [&] {
    if (active.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::yield();
    count.fetch_add(1);
    active.fetch_sub(1);
  });
  ASSERT_TRUE(Eventually([&] { return count.load() == 1; }));  // the creation mark's run
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) observable->Updated();
      });
    }
  }
  observable->Updated();
  ASSERT_TRUE(Eventually([&] { return count.load() >= 2; }));
  subscription.reset();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(SubscriptionTest, NoRunAfterUnsubscribeReturns) {
  for (int round = 0; round < 100; ++round) {
    auto observable = NewObservable();
    std::atomic<bool> unsubscribed{false};
    std::atomic<int> runsAfter{0};
    std::atomic<int> count{0};
    auto subscription = observable->Subscribe(0, "race", [&] {
      if (unsubscribed.load()) runsAfter.fetch_add(1);
      count.fetch_add(1);
    });
    std::atomic<bool> stop{false};
    std::jthread producer([&] {
      while (!stop) observable->Updated();
    });
    if (round % 2 == 0) Eventually([&] { return count.load() > 0; });
    subscription->Unsubscribe();
    unsubscribed = true;
    std::this_thread::sleep_for(1ms);  // room for a wrong run to show
    stop = true;
    producer.join();
    EXPECT_EQ(runsAfter.load(), 0) << "round " << round;
    subscription.reset();  // a second Unsubscribe: no effect
  }
}

TEST(SubscriptionTest, UnsubscribeWaitsForARunInProgress) {
  auto observable = NewObservable();
  OneShotEvent running;
  std::atomic<bool> finished{false};
  auto subscription = observable->Subscribe(0, "wait", [&] {
    running.Set();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  ASSERT_TRUE(running.WaitFor(kHang));
  subscription->Unsubscribe();
  EXPECT_TRUE(finished.load());
}

TEST(SubscriptionTest, UnsubscribingFromInsideTheCallbackEndsIt) {
  auto observable = NewObservable();
  std::mutex mutex;
  std::unique_ptr<Subscription> subscription;
  std::atomic<int> count{0};
  OneShotEvent ended;
  {
    std::lock_guard lock(mutex);
    subscription = observable->Subscribe(0, "inside", [&] {
      count.fetch_add(1);
      std::unique_ptr<Subscription> self;
      {
        std::lock_guard inner(mutex);
        self = std::move(subscription);
      }
      self.reset();  // destroys the subscription from its own run
      ended.Set();
    });
  }
  ASSERT_TRUE(ended.WaitFor(kHang));
  for (int i = 0; i < 10; ++i) observable->Updated();
  // A later subscription on the same observable runs after any wrong run of
  // the first would have been queued.
  OneShotEvent probe;
  auto other = observable->Subscribe(0, "probe", [&] { probe.Set(); });
  ASSERT_TRUE(probe.WaitFor(kHang));
  EXPECT_EQ(count.load(), 1);
}

// What the callback holds goes with the subscription, not when the closed
// watcher leaves the observable's list at its next Updated: a callback holding
// the observable's owner would otherwise keep it alive (and have it destroyed
// inside its own Updated).
TEST(SubscriptionTest, UnsubscribeReleasesTheCallback) {
  auto observable = NewObservable();
  auto held = std::make_shared<int>(0);
  std::atomic<int> count{0};
  auto subscription = observable->Subscribe(0, "holder", [held, &count] { count.fetch_add(1); });
  ASSERT_TRUE(Eventually([&] { return count.load() == 1; }));
  EXPECT_EQ(held.use_count(), 2);
  subscription.reset();
  EXPECT_EQ(held.use_count(), 1);

  // Also when it ends itself from inside its run.
  std::mutex mutex;
  std::unique_ptr<Subscription> self;
  OneShotEvent ran;
  {
    std::lock_guard lock(mutex);
    self = observable->Subscribe(0, "selfHolder", [held, &mutex, &self, &ran] {
      std::unique_ptr<Subscription> mine;
      {
        std::lock_guard inner(mutex);
        mine = std::move(self);
      }
      mine.reset();
      ran.Set();
    });
  }
  ASSERT_TRUE(ran.WaitFor(kHang));
  EXPECT_TRUE(Eventually([&] { return held.use_count() == 1; }));
}

TEST(SubscriptionTest, UndeliveredChangeStaysPendingIsWarnedOnceAndRunsAgainOnRetry) {
  testing::LogCapture log;
  auto observable = NewObservable();
  std::atomic<bool> taker{false};
  std::atomic<int> attempts{0};
  std::atomic<int> delivered{0};
  auto subscription = observable->Watch(0, "stuck")->SubscribeDelivering([&] {
    attempts.fetch_add(1);
    if (!taker.load()) return false;
    delivered.fetch_add(1);
    return true;
  });
  ASSERT_TRUE(Eventually([&] { return attempts.load() == 1; }));
  for (int i = 0; i < 5; ++i) observable->Updated();  // merged into the pending change
  ASSERT_TRUE(log.WaitFor(LateLine("stuck"), kHang));
  EXPECT_EQ(attempts.load(), 1) << "an undelivered change was tried again without Retry";
  subscription->Retry();  // still nobody to take it
  ASSERT_TRUE(Eventually([&] { return attempts.load() == 2; }));
  taker = true;
  subscription->Retry();
  ASSERT_TRUE(Eventually([&] { return delivered.load() == 1; }));
  subscription.reset();
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(log.Count(LateLine("stuck")), 1u);
}

TEST(SubscriptionTest, PromptSubscriptionIsNeverWarnedAndLateOneIs) {
  testing::LogCapture log;
  auto observable = NewObservable();
  Runs prompt;
  OneShotEvent release;
  auto promptOne = observable->Subscribe(0, "promptOne", [&] { prompt.Add(); });
  // Its first run blocks, so the updates that follow wait more than 1 s.
  std::atomic<int> slowRuns{0};
  auto slowOne = observable->Subscribe(0, "slowOne", [&] {
    if (slowRuns.fetch_add(1) == 0) release.WaitFor(kHang);
  });
  ASSERT_TRUE(Eventually([&] { return slowRuns.load() == 1; }));
  observable->Updated();
  ASSERT_TRUE(log.WaitFor(LateLine("slowOne"), kHang));
  release.Set();
  ASSERT_TRUE(Eventually([&] { return slowRuns.load() == 2; }));
  promptOne.reset();
  slowOne.reset();
  EXPECT_EQ(log.Count(LateLine("promptOne")), 0u);
  EXPECT_EQ(log.Count(LateLine("slowOne")), 1u);
}

TEST(SubscriptionTest, HundredSubscriptionsAddNoThread) {
  Scheduler::Shared();  // its fixed threads exist before the count
  auto observable = NewObservable();
  std::atomic<int> count{0};
  const std::size_t before = ThreadCount();
  std::vector<std::unique_ptr<Subscription>> subscriptions;
  for (int i = 0; i < 100; ++i) {
    subscriptions.push_back(observable->Subscribe(0, "many", [&] { count.fetch_add(1); }));
  }
  ASSERT_TRUE(Eventually([&] { return count.load() == 100; }));
  observable->Updated();
  ASSERT_TRUE(Eventually([&] { return count.load() == 200; }));
  EXPECT_EQ(ThreadCount(), before);
  subscriptions.clear();
}

TEST(SubscriptionTest, NextStillWorksBesideSubscriptions) {
  auto observable = NewObservable();
  std::atomic<int> count{0};
  auto subscription = observable->Subscribe(0, "beside", [&] { count.fetch_add(1); });
  // Its first run consumes the creation mark (an update before it would merge).
  ASSERT_TRUE(Eventually([&] { return count.load() == 1; }));
  auto watcher = observable->Watch(0, "next");
  watcher->Next();
  std::jthread consumer([&] { watcher->Next(); });
  observable->Updated();
  consumer.join();
  ASSERT_TRUE(Eventually([&] { return count.load() >= 2; }));
  watcher->Close();
}

}  // namespace
}  // namespace thraxel::observer
