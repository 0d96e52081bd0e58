#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"
#include "resources/rate_limiter.h"
#include "resources/scheduler.h"

namespace thraxel::observer::detail {

// The one Watcher implementation.
//
// State under the watcher's lock: `closed`, `waiting` (a consumer is blocked in
// Next) and `dirty` (an update not yet consumed by Next). `waiting` and `dirty`
// are never both set. A dirty mark left unconsumed for 1 s is warned about
// once, by a timer on the shared scheduler.
//
// Subscribed (callback) form: instead of a consumer in Next, a run of the
// callback on the shared scheduler consumes the mark. A run is queued when the
// watcher is dirty and neither a run is queued or in progress, nor the last
// run failed to deliver (`stuck`, waiting for Retry); it starts at the time
// the limiter gave for the pass after the previous delivered run, as the Next
// of a consumer loop would return. So runs never overlap, and updates that
// come while a run is queued are merged into it.
class WatcherImpl final : public Watcher, public std::enable_shared_from_this<WatcherImpl> {
 public:
  static constexpr std::chrono::seconds kDeadline{1};

  // A watcher that has taken its limiter's first pass and is marked dirty.
  static std::shared_ptr<WatcherImpl> Create(int maxRate, std::string alias);

  WatcherImpl(int maxRate, std::string alias);

  void Next() override;
  void Close() override;
  std::unique_ptr<Subscription> Subscribe(std::function<void()> callback) override;
  std::unique_ptr<Subscription> SubscribeDelivering(std::function<bool()> deliver) override;

  // For the subscription.
  void Unsubscribe();
  void Retry();

  // One update from the observable: releases a blocked consumer or marks the
  // watcher dirty. False when the watcher is closed (the observable drops it).
  bool Notify();

  // Close without the double-close line: the consumer's last handle is gone.
  void Release();

  const std::string& Alias() const { return alias_; }

 private:
  // False when the watcher was closed already.
  bool CloseOnce();
  // Requires mutex_.
  void MarkDirtyLocked();
  // Makes `mark` (made at `made`) the pending one, with its deadline.
  void RestoreMarkLocked(uint64_t mark, Scheduler::Clock::time_point made);
  void ArmDeadlineLocked(Scheduler::Clock::time_point due);
  void DeadlinePassed();
  // Queues the next run of the callback. Requires mutex_, a subscribed watcher
  // and no run queued or in progress.
  void ScheduleRunLocked();
  void RunCallback();

  RateLimiter rl_;
  const std::string alias_;

  MonitoredMutex mutex_;
  std::condition_variable_any released_;
  bool closed_ = false;
  bool waiting_ = false;
  bool dirty_ = false;
  uint64_t mark_ = 0;                      // number of the latest dirty mark
  Scheduler::Clock::time_point markMade_;  // when the pending mark was made
  uint64_t warnedMark_ = 0;                // the last mark warned about
  bool deadlineArmed_ = false;             // deadline_ will still run
  Timer deadline_;

  // Subscribed form.
  std::function<bool()> callback_;  // set once by Subscribe
  bool subscribed_ = false;
  bool scheduled_ = false;  // a run is queued in run_
  bool running_ = false;    // a run is in progress on runner_
  bool stuck_ = false;      // the last run could not deliver; waits for Retry
  bool retry_ = false;      // Retry came during a run
  std::thread::id runner_;
  RateLimiter::Clock::time_point nextPass_;  // earliest start of the next run
  Timer run_;
  std::condition_variable_any runEnded_;
};

// What Subscribe hands out: unsubscribes when destroyed.
class SubscriptionImpl final : public Subscription {
 public:
  explicit SubscriptionImpl(std::shared_ptr<WatcherImpl> watcher) : watcher_(std::move(watcher)) {}
  ~SubscriptionImpl() override { watcher_->Unsubscribe(); }
  SubscriptionImpl(const SubscriptionImpl&) = delete;
  SubscriptionImpl& operator=(const SubscriptionImpl&) = delete;

  void Unsubscribe() override { watcher_->Unsubscribe(); }
  void Retry() override { watcher_->Retry(); }

 private:
  const std::shared_ptr<WatcherImpl> watcher_;
};

// What Watch hands out. The observable keeps the watcher itself; when the
// consumer's last handle goes, nobody can call Next or Close any more, so the
// watcher is closed and leaves the list at the next Updated (unless a
// subscription took it over).
class WatcherHandle final : public Watcher {
 public:
  explicit WatcherHandle(std::shared_ptr<WatcherImpl> watcher) : watcher_(std::move(watcher)) {}
  ~WatcherHandle() override { watcher_->Release(); }
  WatcherHandle(const WatcherHandle&) = delete;
  WatcherHandle& operator=(const WatcherHandle&) = delete;

  void Next() override { watcher_->Next(); }
  void Close() override { watcher_->Close(); }
  std::unique_ptr<Subscription> Subscribe(std::function<void()> callback) override {
    return watcher_->Subscribe(std::move(callback));
  }
  std::unique_ptr<Subscription> SubscribeDelivering(std::function<bool()> deliver) override {
    return watcher_->SubscribeDelivering(std::move(deliver));
  }

 private:
  std::shared_ptr<WatcherImpl> watcher_;
};

}  // namespace thraxel::observer::detail
