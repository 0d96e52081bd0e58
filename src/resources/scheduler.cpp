#include "resources/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "resources/duration_format.h"
#include "resources/log.h"

namespace thraxel {
namespace detail {

struct ScheduledJob {
  std::function<void()> fn;
  std::string name;      // empty: named by `where`
  SourceLocation where;  // where the job was scheduled
  // Periodic jobs only: the period, how far a late run may be caught up, and
  // when the current run was due.
  std::optional<Scheduler::Clock::duration> period;
  Scheduler::Clock::duration catchUp{0};
  Scheduler::Clock::time_point due;

  std::mutex mutex;
  std::condition_variable idle;
  bool cancelled = false;
  bool finished = false;  // a one-off job that has run
  bool running = false;
  std::thread::id runner;
};

}  // namespace detail

using detail::ScheduledJob;

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Cancel();
    job_ = std::move(other.job_);
  }
  return *this;
}

Timer::~Timer() { Cancel(); }

void Timer::Cancel() {
  if (!job_) return;
  std::shared_ptr<ScheduledJob> job = std::move(job_);
  std::unique_lock lock(job->mutex);
  job->cancelled = true;
  if (job->running && job->runner != std::this_thread::get_id()) {
    job->idle.wait(lock, [&] { return !job->running; });
  }
}

void Timer::Detach() { job_.reset(); }

bool Timer::Active() const {
  if (!job_) return false;
  std::lock_guard lock(job_->mutex);
  return !job_->cancelled && !job_->finished;
}

Scheduler& Scheduler::Shared() {
  // Never destroyed: jobs may still be cancelled from static destructors.
  static Scheduler* shared = new Scheduler(4);
  return *shared;
}

std::optional<Scheduler::Clock::duration> Scheduler::DefaultSlowJobLimit() {
#if THRAXEL_PRODUCTION_BUILD
  return std::nullopt;
#else
  return kSlowJobLimit;
#endif
}

Scheduler::Scheduler(std::size_t threads, std::optional<Clock::duration> slowJobLimit) : slowJobLimit_(slowJobLimit) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<ScheduledJob> Scheduler::MakeJob(std::function<void()> fn, std::string name, SourceLocation where) {
  auto scheduled = std::make_shared<ScheduledJob>();
  scheduled->fn = std::move(fn);
  scheduled->name = std::move(name);
  scheduled->where = where;
  return scheduled;
}

void Scheduler::Post(std::function<void()> job, SourceLocation where) {
  Enqueue(Clock::now(), MakeJob(std::move(job), {}, where));
}

void Scheduler::PostNamed(std::string name, std::function<void()> job) {
  Enqueue(Clock::now(), MakeJob(std::move(job), std::move(name), SourceLocation::current()));
}

Timer Scheduler::After(Clock::duration delay, std::function<void()> job, SourceLocation where) {
  return At(Clock::now() + delay, std::move(job), where);
}

Timer Scheduler::At(Clock::time_point when, std::function<void()> job, SourceLocation where) {
  auto scheduled = MakeJob(std::move(job), {}, where);
  Enqueue(when, scheduled);
  return Timer(std::move(scheduled));
}

Timer Scheduler::AtNamed(std::string name, Clock::time_point when, std::function<void()> job) {
  auto scheduled = MakeJob(std::move(job), std::move(name), SourceLocation::current());
  Enqueue(when, scheduled);
  return Timer(std::move(scheduled));
}

Timer Scheduler::Every(Clock::duration period, std::function<void()> job, RateLimiter::CatchUp catchUp,
                       SourceLocation where) {
  auto scheduled = MakeJob(std::move(job), {}, where);
  scheduled->period = period > Clock::duration::zero() ? period : Clock::duration(1);
  scheduled->due = Clock::now() + *scheduled->period;
  if (catchUp == RateLimiter::CatchUp::kAllowed) {
    scheduled->catchUp = *scheduled->period * RateLimiter::kCatchUpPasses;
    // Jobs of one period run on one beat (multiples of the period on the
    // clock), which they keep as they catch up: the process's many 100 Hz
    // jobs then wake the scheduler together rather than one after another.
    // The first run comes one to two periods from now.
    const Clock::duration offBeat = scheduled->due.time_since_epoch() % *scheduled->period;
    if (offBeat > Clock::duration::zero()) scheduled->due += *scheduled->period - offBeat;
  }
  Enqueue(scheduled->due, scheduled);
  return Timer(std::move(scheduled));
}

void Scheduler::Enqueue(Clock::time_point when, std::shared_ptr<ScheduledJob> job) {
  bool earliest = false;
  {
    std::lock_guard lock(mutex_);
    // A job behind the current first one needs nobody woken: a waiting thread
    // wakes for the first one and looks again then. (Waking one for every far
    // timer, such as a watcher's 1 s deadline, costs each prompt job a wake-up.)
    earliest = queue_.empty() || when < queue_.top().when;
    queue_.push({when, sequence_++, std::move(job)});
  }
  if (earliest) wake_.notify_one();
}

void Scheduler::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (stopping_) return;
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    Clock::time_point due = queue_.top().when;
    if (Clock::now() < due) {
      ++timedWaiters_;
      wake_.wait_until(lock, due);
      --timedWaiters_;
      continue;
    }
    std::shared_ptr<ScheduledJob> job = queue_.top().job;
    queue_.pop();
    // Another job due already gets a thread of its own. One due later is left
    // to the workers waiting for the first job's time (each waits for a time
    // no later than its): waking one now would only send it back to sleep.
    // Without such a worker (the others idle on an empty queue) one is woken
    // to wait for it, so that this job, however long, does not hold it up.
    if (!queue_.empty() && (queue_.top().when <= Clock::now() || timedWaiters_ == 0)) wake_.notify_one();
    lock.unlock();

    bool again = false;
    const Clock::time_point started = Clock::now();
    {
      std::unique_lock jobLock(job->mutex);
      if (!job->cancelled) {
        job->running = true;
        job->runner = std::this_thread::get_id();
        jobLock.unlock();
        job->fn();
        ReportIfSlow(*job, Clock::now() - started);
        jobLock.lock();
        job->running = false;
        job->runner = {};
        if (!job->period) job->finished = true;
        again = job->period && !job->cancelled;
        job->idle.notify_all();
      }
    }
    if (again) {
      // Runs start at least one period apart; with catch-up, runs that came late
      // are made up by earlier ones, as long as they are at most catchUp late.
      Clock::time_point next = started + *job->period;
      if (job->catchUp > Clock::duration::zero()) {
        next = std::max(job->due + *job->period, started + *job->period - job->catchUp);
      }
      job->due = next;
      Enqueue(next, job);
    }
    // The job may hold the last reference to something whose destructor
    // schedules work: let it go before taking the scheduler's lock again.
    job.reset();
    lock.lock();
  }
}

void Scheduler::ReportIfSlow(const ScheduledJob& job, Clock::duration ran) const {
  if (!slowJobLimit_ || ran <= *slowJobLimit_) return;
  const std::string name =
      job.name.empty() ? fmt::format("{} line {}", job.where.file_name(), job.where.line()) : job.name;
  LOG("Slow scheduler job: {} ran for {}", name,
      FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(ran)));
}

}  // namespace thraxel
