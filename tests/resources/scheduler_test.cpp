/*
 * Exercises Scheduler's fixed worker pool: one-shot After and periodic Every jobs that return
 * Timer handles, cancelling by Cancel or by dropping the handle, Detach, PostNamed, and logging of
 * jobs that overrun a time limit. Each test builds its own Scheduler with a given worker count.
 * Where order matters, tests wait on OneShotEvent instead of guessing with sleeps.
 */
#include "resources/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "resources/one_shot_event.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace thraxel {
namespace {

using namespace std::chrono_literals;
using Clock = Scheduler::Clock;

TEST(SchedulerTest, AfterRunsOnceNoEarlierThanTheDelay) {
  Scheduler scheduler(2);
  OneShotEvent done;
  auto start = Clock::now();
  Clock::time_point ranAt;
  // The handle is kept for the whole test, since destroying it cancels the job.
  Timer timer = scheduler.After(50ms, [&] {
    ranAt = Clock::now();
    done.Set();
  });
  ASSERT_TRUE(done.WaitFor(thraxel::testing::kHangLimit));
  EXPECT_GE(ranAt - start, 50ms);
  std::this_thread::sleep_for(20ms);
  // Once it has run, a one-shot timer no longer reports itself Active.
  EXPECT_FALSE(timer.Active());
}

TEST(SchedulerTest, CancelledJobNeverRuns) {
  Scheduler scheduler(2);
  std::atomic<bool> ran{false};
  {
    Timer timer = scheduler.After(30ms, [&] { ran = true; });
  }  // the handle's destruction cancels
  Timer other = scheduler.After(60ms, [] {});
  // The sleep outlasts both due times, so the cancelled job would have run by now if dropping its
  // handle had not stopped it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran.load());
}

TEST(SchedulerTest, CancelWaitsForARunningJob) {
  Scheduler scheduler(2);
  OneShotEvent started;
  std::atomic<bool> finished{false};
  Timer timer = scheduler.After(0ms, [&] {
    started.Set();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  ASSERT_TRUE(started.WaitFor(thraxel::testing::kHangLimit));
  // The job is mid-sleep here, so finished being true right after Cancel returns shows Cancel
  // blocked until the job ended.
  timer.Cancel();
  EXPECT_TRUE(finished.load());
}

TEST(SchedulerTest, PeriodicJobCanCancelItself) {
  Scheduler scheduler(2);
  std::atomic<int> runs{0};
  OneShotEvent done;
  OneShotEvent handleReady;  // the job may touch the handle only once it is assigned
  Timer timer;
  timer = scheduler.Every(5ms, [&] {
    // Runs that fire before the handle is assigned return early and are not counted.
    if (!handleReady.IsSet()) return;
    if (++runs == 3) {
      // The job cancels its own timer from inside a run; the later sleep checks that no fourth run
      // follows.
      timer.Cancel();
      done.Set();
    }
  });
  handleReady.Set();
  ASSERT_TRUE(done.WaitFor(thraxel::testing::kHangLimit));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), 3);
}

TEST(SchedulerTest, PeriodicRunsAreSpacedByThePeriod) {
  Scheduler scheduler(2);
  std::mutex m;
  std::vector<Clock::time_point> times;
  OneShotEvent done;
  auto start = Clock::now();
  Timer timer = scheduler.Every(20ms, [&] {
    std::lock_guard g(m);
    times.push_back(Clock::now());
    if (times.size() == 5) done.Set();
  });
  ASSERT_TRUE(done.WaitFor(thraxel::testing::kHangLimit));
  timer.Cancel();
  std::lock_guard g(m);
  EXPECT_GE(times[0] - start, 20ms);
  // The first run comes a full period after Every; later gaps may fall 1 ms short of the 20 ms
  // period.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 19ms);
}

TEST(SchedulerTest, ManyTimersShareTheFixedThreads) {
  Scheduler scheduler(3);
  std::atomic<int> runs{0};
  std::vector<Timer> timers;
  // Delays cycle through 0 to 19 ms, so 500 jobs fall due within about 20 ms, all on three
  // workers.
  for (int i = 0; i < 500; ++i) timers.push_back(scheduler.After(std::chrono::milliseconds(i % 20), [&] { ++runs; }));
  auto deadline = Clock::now() + 5s;
  while (runs.load() < 500 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs.load(), 500);
  // The worker count stays what the constructor was given, however many timers exist.
  EXPECT_EQ(scheduler.ThreadCount(), 3u);
}

// A long job does not hold up a later one while another worker is free, also
// when that worker was idle on an empty queue when the later job came.
TEST(SchedulerTest, LaterJobRunsOnAFreeWorkerWhileALongOneRuns) {
  Scheduler scheduler(2);
  OneShotEvent later;
  std::atomic<bool> longJobSawLater{false};
  OneShotEvent longDone;
  // This job blocks until the later one runs, so the later one needs the other worker; if it
  // waited behind this job, the wait would time out and longJobSawLater would be false.
  Timer first = scheduler.After(20ms, [&] {
    longJobSawLater = later.WaitFor(thraxel::testing::kHangLimit);
    longDone.Set();
  });
  Timer second = scheduler.After(60ms, [&] { later.Set(); });
  // Twice the hang limit leaves room for the long job's own wait to run out before this wait gives
  // up.
  ASSERT_TRUE(longDone.WaitFor(2 * thraxel::testing::kHangLimit));
  EXPECT_TRUE(longJobSawLater.load()) << "the later job waited for the long one";
}

// Slow jobs are reported by name: the given one, or the place that scheduled
// the job. A limit none of the jobs reaches reports nothing.
// A finished job may hold the last reference to an object whose destructor
// schedules more work: the worker must have let go of its lock by then.
TEST(SchedulerTest, AJobsLastReferenceMayScheduleFromItsDestructor) {
  Scheduler scheduler(1);
  OneShotEvent done;
  struct Reschedules {
    Scheduler* scheduler;
    OneShotEvent* done;
    ~Reschedules() {
      // Detach lets the job run even though its handle is discarded at once.
      scheduler->After(0ms, [d = done] { d->Set(); }).Detach();
    }
  };
  std::shared_ptr<Reschedules> holder(new Reschedules{&scheduler, &done});
  // The job's lambda owns the only reference, so the destructor runs when the single worker lets
  // go of the finished job, and it schedules onto that same worker.
  scheduler.After(0ms, [holder = std::move(holder)] {}).Detach();
  ASSERT_TRUE(testing::Eventually([&] { return done.IsSet(); }));
}

TEST(SchedulerTest, JobRunningPastTheLimitIsLoggedByName) {
  testing::LogCapture log;
  {
    // A 20 ms limit: both 60 ms jobs overrun it, and the quick last one does not.
    Scheduler scheduler(1, 20ms);
    OneShotEvent done;
    scheduler.PostNamed("deliberately slow", [] { std::this_thread::sleep_for(60ms); });
    Timer unnamed = scheduler.After(0ms, [] { std::this_thread::sleep_for(60ms); });
    // One worker runs the three jobs in order, so once done is set both slow jobs have finished;
    // leaving the scope then destroys the scheduler before the counts.
    scheduler.PostNamed("last", [&] { done.Set(); });
    ASSERT_TRUE(done.WaitFor(thraxel::testing::kHangLimit));
  }
  EXPECT_EQ(log.Count("Slow scheduler job: deliberately slow ran for "), 1u);
  // The job posted with After has no name, so its report names this file and line instead.
  EXPECT_EQ(log.Count("scheduler_test.cpp line "), 1u) << "the unnamed job is named by where it was scheduled";
  EXPECT_EQ(log.Count("Slow scheduler job: last"), 0u);

  log.Clear();
  {
    // A 10 s limit is never reached by a 60 ms job.
    Scheduler lenient(1, 10s);
    OneShotEvent done;
    lenient.PostNamed("slow but allowed", [&] {
      std::this_thread::sleep_for(60ms);
      done.Set();
    });
    ASSERT_TRUE(done.WaitFor(thraxel::testing::kHangLimit));
  }
  {
    // Passing nullopt as the limit turns slow-job reporting off.
    Scheduler silent(1, std::nullopt);
    OneShotEvent done;
    silent.PostNamed("never reported", [&] {
      std::this_thread::sleep_for(60ms);
      done.Set();
    });
    ASSERT_TRUE(done.WaitFor(thraxel::testing::kHangLimit));
  }
  // The log was cleared after the first block, so this counts only the lenient and silent
  // schedulers.
  EXPECT_EQ(log.Count("Slow scheduler job"), 0u);
}

}  // namespace
}  // namespace thraxel
