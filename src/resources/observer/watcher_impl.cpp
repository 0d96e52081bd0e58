#include "resources/observer/watcher_impl.h"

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
  rl_.Take();      // outside the watcher's lock
  Timer consumed;  // cancelled after the lock is released: the deadline job takes the lock
  MonitoredLock guard(mutex_);
  if (closed_) return;
  if (dirty_) {
    dirty_ = false;
    consumed = std::move(deadline_);
    return;
  }
  waiting_ = true;
  released_.wait(mutex_, [&] { return !waiting_; });
}

void WatcherImpl::Close() {
  if (!CloseOnce()) LOG("Closing already closed watcher with alias: {}", alias_);
}

void WatcherImpl::Release() { CloseOnce(); }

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
  }  // else: merged into the pending update
  return true;
}

void WatcherImpl::MarkDirtyLocked() {
  dirty_ = true;
  const uint64_t mark = ++mark_;
  // deadline_ is empty here: whoever cleared the previous mark took its timer.
  deadline_ = Scheduler::Shared().After(kDeadline, [weak = weak_from_this(), mark] {
    if (auto watcher = weak.lock()) watcher->DeadlinePassed(mark);
  });
}

void WatcherImpl::DeadlinePassed(uint64_t mark) {
  bool warn = false;
  {
    MonitoredLock guard(mutex_);
    warn = !closed_ && dirty_ && mark_ == mark;
  }
  // The mark stays: the next Next still returns at once.
  if (warn) LOG("Update cannot propagate on watcher alias: {}. Close the watch or continue calling Next()", alias_);
}

}  // namespace thraxel::observer::detail
