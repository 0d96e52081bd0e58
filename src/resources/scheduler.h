#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "resources/rate_limiter.h"
#include "resources/source_location.h"

namespace thraxel {

class Scheduler;

namespace detail {
struct ScheduledJob;
}

// Handle of a delayed or periodic job. Destroying the handle cancels the job.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Stops the job. When it returns the job is not running (unless Cancel was
  // called from inside the job itself) and will not run again. Idempotent.
  void Cancel();

  // Lets the job run on by itself: the handle no longer cancels it.
  void Detach();

  // True while the job may still run (not cancelled, and for a one-off job not
  // yet run).
  bool Active() const;

 private:
  friend class Scheduler;
  explicit Timer(std::shared_ptr<detail::ScheduledJob> job) : job_(std::move(job)) {}
  std::shared_ptr<detail::ScheduledJob> job_;
};

// Runs delayed and periodic work on a small fixed set of threads.
//
// Jobs must be short and must not block for long: they share a handful of
// threads with every timer of the process. Work that waits (a bounded hand-over
// to a consumer, I/O) belongs on a task of its own. A periodic job never runs
// concurrently with itself.
//
// Every job has a name: the one given to the *Named forms, else the place that
// scheduled it ("<file> line <n>"). In development builds a job that runs
// longer than kSlowJobLimit is logged by that name ("Slow scheduler job: <name>
// ran for <duration>"), the way a monitored mutex reports long holds.
class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kSlowJobLimit = std::chrono::milliseconds(20);

  // The process-wide scheduler.
  static Scheduler& Shared();

  // `slowJobLimit`: runs longer than this are logged; none: never. The default
  // is kSlowJobLimit in development builds and none in production builds.
  explicit Scheduler(std::size_t threads, std::optional<Clock::duration> slowJobLimit = DefaultSlowJobLimit());
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `job` once, as soon as a thread is free.
  void Post(std::function<void()> job, SourceLocation where = SourceLocation::current());
  void PostNamed(std::string name, std::function<void()> job);

  // Runs `job` once after `delay`.
  [[nodiscard]] Timer After(Clock::duration delay, std::function<void()> job,
                            SourceLocation where = SourceLocation::current());
  [[nodiscard]] Timer At(Clock::time_point when, std::function<void()> job,
                         SourceLocation where = SourceLocation::current());
  [[nodiscard]] Timer AtNamed(std::string name, Clock::time_point when, std::function<void()> job);

  // Runs `job` every `period`, the first time one period from now. Without
  // catch-up, runs start at least one period apart. With CatchUp::kAllowed (the
  // 100 Hz pollers) the job keeps its schedule: runs that came late are followed
  // by earlier ones until the lateness is made up, for at most
  // RateLimiter::kCatchUpPasses periods of lateness.
  [[nodiscard]] Timer Every(Clock::duration period, std::function<void()> job,
                            RateLimiter::CatchUp catchUp = RateLimiter::CatchUp::kNone,
                            SourceLocation where = SourceLocation::current());

  std::size_t ThreadCount() const { return threads_.size(); }

  static std::optional<Clock::duration> DefaultSlowJobLimit();

 private:
  friend class Timer;
  struct QueueEntry {
    Clock::time_point when;
    uint64_t sequence;
    std::shared_ptr<detail::ScheduledJob> job;
    bool operator>(const QueueEntry& other) const {
      return when != other.when ? when > other.when : sequence > other.sequence;
    }
  };

  static std::shared_ptr<detail::ScheduledJob> MakeJob(std::function<void()> fn, std::string name,
                                                       SourceLocation where);
  void Enqueue(Clock::time_point when, std::shared_ptr<detail::ScheduledJob> job);
  void Work();
  void ReportIfSlow(const detail::ScheduledJob& job, Clock::duration ran) const;

  const std::optional<Clock::duration> slowJobLimit_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<QueueEntry, std::vector<QueueEntry>, std::greater<>> queue_;
  uint64_t sequence_ = 0;
  std::size_t timedWaiters_ = 0;  // workers waiting for the first job's time
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace thraxel
