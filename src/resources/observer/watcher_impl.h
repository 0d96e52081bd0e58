#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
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
// are never both set. Each dirty mark arms a 1 s deadline on the shared
// scheduler; Next cancels it when it consumes the mark, otherwise it warns once.
class WatcherImpl final : public Watcher, public std::enable_shared_from_this<WatcherImpl> {
 public:
  static constexpr std::chrono::seconds kDeadline{1};

  // A watcher that has taken its limiter's first pass and is marked dirty.
  static std::shared_ptr<WatcherImpl> Create(int maxRate, std::string alias);

  WatcherImpl(int maxRate, std::string alias);

  void Next() override;
  void Close() override;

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
  void DeadlinePassed(uint64_t mark);

  RateLimiter rl_;
  const std::string alias_;

  MonitoredMutex mutex_;
  std::condition_variable_any released_;
  bool closed_ = false;
  bool waiting_ = false;
  bool dirty_ = false;
  uint64_t mark_ = 0;  // number of the latest dirty mark
  Timer deadline_;     // armed while dirty_ (until Next or Close takes it)
};

// What Watch hands out. The observable keeps the watcher itself; when the
// consumer's last handle goes, nobody can call Next or Close any more, so the
// watcher is closed and leaves the list at the next Updated.
class WatcherHandle final : public Watcher {
 public:
  explicit WatcherHandle(std::shared_ptr<WatcherImpl> watcher) : watcher_(std::move(watcher)) {}
  ~WatcherHandle() override { watcher_->Release(); }
  WatcherHandle(const WatcherHandle&) = delete;
  WatcherHandle& operator=(const WatcherHandle&) = delete;

  void Next() override { watcher_->Next(); }
  void Close() override { watcher_->Close(); }

 private:
  std::shared_ptr<WatcherImpl> watcher_;
};

}  // namespace thraxel::observer::detail
