#include "resources/observer/watcher_impl.h"

#include <algorithm>
#include <utility>

#include "resources/log.h"

namespace thraxel::observer::detail {

std::shared_ptr<WatcherImpl> WatcherImpl::Create(int maxRate, std::string alias) {
  auto watcher = std::make_shared<WatcherImpl>(maxRate, std::move(alias));
  // The first pass never waits; it starts the limiter's clock, so the first Next
  // returns no earlier than one interval from now.
  watcher->rl_.Take();
  MonitoredLock guard(watcher->mutex_);
  watcher->MarkDirtyLocked();
  return watcher;
}

WatcherImpl::WatcherImpl(int maxRate, std::string alias)
    : rl_(maxRate, RateLimiter::CatchUp::kNone), alias_(std::move(alias)) {}

void WatcherImpl::Next() {
  rl_.Take();  // outside the watcher's lock
  MonitoredLock guard(mutex_);
  if (closed_) return;
  if (dirty_) {
    dirty_ = false;
    return;
  }
  waiting_ = true;
  released_.wait(mutex_, [&] { return !waiting_; });
}

void WatcherImpl::Close() {
  if (!CloseOnce()) LOG("Closing already closed watcher with alias: {}", alias_);
}

void WatcherImpl::Release() {
  {
    MonitoredLock guard(mutex_);
    if (subscribed_) return;  // the subscription owns the watcher now
  }
  CloseOnce();
}

bool WatcherImpl::CloseOnce() {
  Timer pending;  // cancelled after the lock is released
  MonitoredLock guard(mutex_);
  if (closed_) return false;
  closed_ = true;
  if (waiting_) {
    waiting_ = false;
    released_.notify_one();
  }
  // A closed watcher is never warned about: its deadline can go.
  pending = std::move(deadline_);
  return true;
}

bool WatcherImpl::Notify() {
  MonitoredLock guard(mutex_);
  if (closed_) return false;
  if (waiting_) {
    waiting_ = false;
    released_.notify_one();
  } else if (!dirty_) {
    MarkDirtyLocked();
    if (subscribed_ && !scheduled_ && !running_ && !stuck_) ScheduleRunLocked();
  }  // else: merged into the pending update
  return true;
}

void WatcherImpl::MarkDirtyLocked() { RestoreMarkLocked(++mark_, Scheduler::Clock::now()); }

void WatcherImpl::RestoreMarkLocked(uint64_t mark, Scheduler::Clock::time_point made) {
  dirty_ = true;
  mark_ = mark;
  markMade_ = made;
  // One timer per watcher at a time, not one per mark: marks are made and
  // consumed up to the watcher's rate, and every timer costs the scheduler a
  // wake-up even when it has been cancelled. A timer that finds a younger mark
  // than it was set for sets itself again for that mark.
  if (!deadlineArmed_ && !closed_) ArmDeadlineLocked(made + kDeadline);
}

void WatcherImpl::ArmDeadlineLocked(Scheduler::Clock::time_point due) {
  deadlineArmed_ = true;
  // The previous timer has run (or this is it, running): let it finish.
  deadline_.Detach();
  deadline_ = Scheduler::Shared().At(due, [weak = weak_from_this()] {
    if (auto watcher = weak.lock()) watcher->DeadlinePassed();
  });
}

void WatcherImpl::DeadlinePassed() {
  bool warn = false;
  {
    MonitoredLock guard(mutex_);
    deadlineArmed_ = false;
    if (closed_ || !dirty_) return;
    if (Scheduler::Clock::now() < markMade_ + kDeadline) {
      ArmDeadlineLocked(markMade_ + kDeadline);
      return;
    }
    warn = warnedMark_ != mark_;
    warnedMark_ = mark_;
  }
  // The mark stays: the next Next still returns at once.
  if (warn) LOG("Update cannot propagate on watcher alias: {}. Close the watch or continue calling Next()", alias_);
}

std::unique_ptr<Subscription> WatcherImpl::Subscribe(std::function<void()> callback) {
  return SubscribeDelivering([callback = std::move(callback)] {
    callback();
    return true;
  });
}

std::unique_ptr<Subscription> WatcherImpl::SubscribeDelivering(std::function<bool()> deliver) {
  // The pass a consumer's first Next would take.
  const RateLimiter::Clock::time_point due = rl_.Reserve(RateLimiter::Clock::now());
  MonitoredLock guard(mutex_);
  if (!subscribed_ && !closed_) {
    subscribed_ = true;
    callback_ = std::move(deliver);
    nextPass_ = due;
    if (dirty_) ScheduleRunLocked();
  }
  return std::make_unique<SubscriptionImpl>(shared_from_this());
}

void WatcherImpl::ScheduleRunLocked() {
  scheduled_ = true;
  // The previous run's job has started (it cleared scheduled_): let it finish.
  run_.Detach();
  run_ = Scheduler::Shared().AtNamed(alias_, std::max(RateLimiter::Clock::now(), nextPass_), [weak = weak_from_this()] {
    if (auto watcher = weak.lock()) watcher->RunCallback();
  });
}

void WatcherImpl::RunCallback() {
  uint64_t consumed = 0;  // the mark this run consumes, and when it was made
  Scheduler::Clock::time_point consumedMade;
  {
    MonitoredLock guard(mutex_);
    scheduled_ = false;
    if (closed_ || !dirty_) return;
    dirty_ = false;
    consumed = mark_;
    consumedMade = markMade_;
    running_ = true;
    runner_ = std::this_thread::get_id();
    retry_ = false;
  }
  const RateLimiter::Clock::time_point started = RateLimiter::Clock::now();
  const bool delivered = callback_();
  // A consumer loop calls Next again right away: that is when its pass is
  // taken. The scheduler may have started this run a little after its pass:
  // the next run still comes no closer than one interval to this one.
  const RateLimiter::Clock::time_point due =
      delivered ? std::max(rl_.Reserve(RateLimiter::Clock::now()), started + rl_.Interval())
                : RateLimiter::Clock::time_point{};
  Timer deadline;                  // cancelled after the lock is released: the deadline job takes the lock
  std::function<bool()> released;  // destroyed after the lock is released
  MonitoredLock guard(mutex_);
  running_ = false;
  runner_ = {};
  runEnded_.notify_all();
  if (closed_) {
    // Unsubscribed during this run (from inside it): the callback goes now.
    deadline = std::move(deadline_);
    released = std::move(callback_);
    return;
  }
  if (delivered) {
    nextPass_ = due;
    if (dirty_) ScheduleRunLocked();
    return;
  }
  // Not delivered: the update stays pending, with the deadline it came with
  // unless a newer update made a mark of its own meanwhile.
  if (!dirty_) RestoreMarkLocked(consumed, consumedMade);
  if (retry_) {
    ScheduleRunLocked();
  } else {
    stuck_ = true;
  }
}

void WatcherImpl::Unsubscribe() {
  Timer run;
  Timer deadline;
  // The callback goes with the subscription, not with the watcher: what it
  // holds (often the observable's owner) must not live on in the observable's
  // list until its next Updated.
  std::function<bool()> callback;
  {
    MonitoredLock guard(mutex_);
    closed_ = true;
    run = std::move(run_);
    deadline = std::move(deadline_);
    if (running_ && runner_ != std::this_thread::get_id()) runEnded_.wait(mutex_, [&] { return !running_; });
    // From inside a run, the run releases it when the callback returns.
    if (!running_) callback = std::move(callback_);
  }
  // Outside the lock: a queued run may be starting and about to take it.
  run.Cancel();
  deadline.Cancel();
}

void WatcherImpl::Retry() {
  MonitoredLock guard(mutex_);
  if (closed_ || !subscribed_) return;
  if (running_) {
    retry_ = true;
  } else if (stuck_) {
    stuck_ = false;
    ScheduleRunLocked();
  }
}

}  // namespace thraxel::observer::detail
