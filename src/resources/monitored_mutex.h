#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "resources/source_location.h"

namespace thraxel {

// A non-recursive mutex that reports, once a second, any lock that stays held:
// the log shows "Locked in: <file> line <n> for <duration>" with the location of
// the Lock call. One supervisor thread watches every monitored mutex of the
// process, so Lock and Unlock cost little more than a plain mutex.
class MonitoredMutex {
 public:
  MonitoredMutex();
  ~MonitoredMutex();
  MonitoredMutex(const MonitoredMutex&) = delete;
  MonitoredMutex& operator=(const MonitoredMutex&) = delete;

  void Lock(SourceLocation where = SourceLocation::current());
  bool TryLock(SourceLocation where = SourceLocation::current());
  void Unlock();

  // Lockable names, so that std::condition_variable_any and std::unique_lock work.
  void lock(SourceLocation where = SourceLocation::current()) { Lock(where); }
  bool try_lock(SourceLocation where = SourceLocation::current()) { return TryLock(where); }
  void unlock() { Unlock(); }

  struct HeldLock {
    std::string location;  // "<file> line <n>"
    std::chrono::nanoseconds heldFor;
  };
  // Every monitored mutex currently held, for diagnostics.
  static std::vector<HeldLock> Held();

 private:
  friend class LockSupervisor;
  void Acquired(const SourceLocation& where);

  std::mutex mutex_;
  // Odd while held. Written only by the holder; the supervisor reads the holder's
  // fields between two equal odd values (a sequence lock).
  std::atomic<uint64_t> sequence_{0};
  std::atomic<const char*> file_{nullptr};
  std::atomic<uint32_t> line_{0};
  std::atomic<int64_t> sinceNs_{0};  // coarse monotonic time of the acquisition

  // Supervisor's own bookkeeping, touched only under the registry lock.
  uint64_t reportedSequence_ = 0;
  int64_t reports_ = 0;
  MonitoredMutex* prev_ = nullptr;
  MonitoredMutex* next_ = nullptr;
};

// Holds a MonitoredMutex for a scope; the reported location is the place where
// the guard is made.
class MonitoredLock {
 public:
  explicit MonitoredLock(MonitoredMutex& mutex, SourceLocation where = SourceLocation::current()) : mutex_(&mutex) {
    mutex_->Lock(where);
  }
  ~MonitoredLock() {
    if (owns_) mutex_->Unlock();
  }
  MonitoredLock(const MonitoredLock&) = delete;
  MonitoredLock& operator=(const MonitoredLock&) = delete;

  void Unlock() {
    owns_ = false;
    mutex_->Unlock();
  }
  void Lock(SourceLocation where = SourceLocation::current()) {
    mutex_->Lock(where);
    owns_ = true;
  }

 private:
  MonitoredMutex* mutex_;
  bool owns_ = true;
};

}  // namespace thraxel
