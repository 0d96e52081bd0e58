#include "resources/scheduler.h"

#include <optional>

namespace thraxel {
namespace detail {

struct ScheduledJob {
  std::function<void()> fn;
  std::optional<RateLimiter> pacer;  // set for periodic jobs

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

Scheduler::Scheduler(std::size_t threads) {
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

void Scheduler::Post(std::function<void()> job) {
  auto scheduled = std::make_shared<ScheduledJob>();
  scheduled->fn = std::move(job);
  Enqueue(Clock::now(), std::move(scheduled));
}

Timer Scheduler::After(Clock::duration delay, std::function<void()> job) {
  return At(Clock::now() + delay, std::move(job));
}

Timer Scheduler::At(Clock::time_point when, std::function<void()> job) {
  auto scheduled = std::make_shared<ScheduledJob>();
  scheduled->fn = std::move(job);
  Enqueue(when, scheduled);
  return Timer(std::move(scheduled));
}

Timer Scheduler::Every(Clock::duration period, std::function<void()> job, RateLimiter::CatchUp catchUp) {
  auto scheduled = std::make_shared<ScheduledJob>();
  scheduled->fn = std::move(job);
  scheduled->pacer.emplace(period > Clock::duration::zero() ? period : Clock::duration(1), catchUp);
  Clock::time_point now = Clock::now();
  scheduled->pacer->Reserve(now);  // starts the pacer's clock: the first run is one period away
  Enqueue(scheduled->pacer->Reserve(now), scheduled);
  return Timer(std::move(scheduled));
}

void Scheduler::Enqueue(Clock::time_point when, std::shared_ptr<ScheduledJob> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push({when, sequence_++, std::move(job)});
  }
  wake_.notify_one();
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
      wake_.wait_until(lock, due);
      continue;
    }
    std::shared_ptr<ScheduledJob> job = queue_.top().job;
    queue_.pop();
    if (!queue_.empty()) wake_.notify_one();  // another due job may be waiting for a thread
    lock.unlock();

    bool again = false;
    {
      std::unique_lock jobLock(job->mutex);
      if (!job->cancelled) {
        job->running = true;
        job->runner = std::this_thread::get_id();
        jobLock.unlock();
        job->fn();
        jobLock.lock();
        job->running = false;
        job->runner = {};
        if (!job->pacer) job->finished = true;
        again = job->pacer && !job->cancelled;
        job->idle.notify_all();
      }
    }
    if (again) {
      Enqueue(job->pacer->Reserve(Clock::now()), job);
    }
    lock.lock();
  }
}

}  // namespace thraxel
