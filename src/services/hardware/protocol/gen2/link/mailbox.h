#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "resources/error.h"
#include "resources/monitored_mutex.h"
#include "resources/source_location.h"

namespace thraxel::gen2 {

// A set of mailboxes that share one lock and one condition variable, so that a
// task can wait for the first of several of them (an answer, an error, a time
// limit) without a thread per wait:
//
//   auto outcome = set.Await(deadline, [&](const MailboxSet::Held& held) -> std::optional<Status> {
//     if (auto e = errors.Take(held)) return Status(*e);
//     if (appOk.Take(held)) return OkStatus();
//     return std::nullopt;
//   }, MailboxSet::kListenForErrors);
//
// The poll runs under the set's lock each time something changes, and must only
// look at the set's mailboxes (and cheap flags) there.
class MailboxSet {
 public:
  using Clock = std::chrono::steady_clock;

  // Proof that the set's lock is held; only Await hands one out.
  class Held {
   private:
    friend class MailboxSet;
    Held() = default;
  };

  static constexpr bool kListenForErrors = true;

  MailboxSet() = default;
  MailboxSet(const MailboxSet&) = delete;
  MailboxSet& operator=(const MailboxSet&) = delete;

  // Runs `poll` until it returns a value or `deadline` passes (then
  // std::nullopt). With `listenForErrors` the waiting task counts as a listener
  // of the set's ErrorStream while it waits.
  template <typename Poll>
  auto Await(Clock::time_point deadline, Poll&& poll, bool listenForErrors = false,
             SourceLocation where = SourceLocation::current()) -> decltype(poll(std::declval<Held&>()));

  // Wakes every waiting poll, for example after a flag it reads changed.
  void Notify() { changed_.notify_all(); }

  // Marks the set closed: deposits that wait for room give up, errors are no
  // longer offered.
  void Close() {
    {
      MonitoredLock guard(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  bool Closed(const Held&) const { return closed_; }

 private:
  template <typename T>
  friend class Mailbox;
  friend class ErrorStream;

  // Makes condition_variable_any report the waiting task's location to the
  // lock monitor instead of a library header's.
  struct Locker {
    MonitoredMutex* mutex;
    SourceLocation where;
    void lock() { mutex->Lock(where); }
    void unlock() { mutex->Unlock(); }
  };

  // Every accepted error needs a listener still waiting to take it; errors of a
  // listener that left with another outcome are returned, unheard.
  std::deque<Error> TrimErrorsLocked();
  static void LogUnheard(const std::deque<Error>& errors);

  MonitoredMutex mutex_;
  std::condition_variable_any changed_;
  bool closed_ = false;
  // Tasks currently waiting with listenForErrors.
  std::size_t errorListeners_ = 0;
  // Errors handed to listeners and not yet taken.
  std::deque<Error> pendingErrors_;
};

// A queue of fixed capacity in a MailboxSet. Deposits never wait (except
// PutFor); items stay until a wait takes them.
template <typename T>
class Mailbox {
 public:
  Mailbox(MailboxSet& set, std::size_t capacity) : set_(&set), capacity_(capacity) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Deposits without waiting; false (and the item is dropped) when full.
  bool Offer(T item) {
    {
      MonitoredLock guard(set_->mutex_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    set_->changed_.notify_all();
    return true;
  }

  // Deposits, waiting up to `timeout` for room; false on time-out or when the
  // set is closed.
  bool PutFor(T item, MailboxSet::Clock::duration timeout) {
    const auto deadline = MailboxSet::Clock::now() + timeout;
    {
      MonitoredLock guard(set_->mutex_);
      while (items_.size() >= capacity_ && !set_->closed_) {
        if (set_->changed_.wait_until(set_->mutex_, deadline) == std::cv_status::timeout) break;
      }
      if (items_.size() >= capacity_ || set_->closed_) return false;
      items_.push_back(std::move(item));
    }
    set_->changed_.notify_all();
    return true;
  }

  // Takes the oldest item, inside an Await poll.
  std::optional<T> Take(const MailboxSet::Held&) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  bool Empty(const MailboxSet::Held&) const { return items_.empty(); }

  // Takes the oldest item, if any, without waiting.
  std::optional<T> TryTake() {
    std::optional<T> item;
    {
      MonitoredLock guard(set_->mutex_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    set_->changed_.notify_all();
    return item;
  }

  std::size_t Size() const {
    MonitoredLock guard(set_->mutex_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  MailboxSet* set_;
  const std::size_t capacity_;
  std::deque<T> items_;
};

// An unbuffered stream of errors in a MailboxSet: an error is accepted only
// when a task is waiting for it (an Await with listenForErrors), and then that
// task takes it.
class ErrorStream {
 public:
  explicit ErrorStream(MailboxSet& set) : set_(&set) {}

  enum class Offered { kTaken, kClosed, kNoListener };
  Offered Offer(Error error);

  std::optional<Error> Take(const MailboxSet::Held&);

  // Tasks waiting for an error right now.
  std::size_t Listeners() const {
    MonitoredLock guard(set_->mutex_);
    return set_->errorListeners_;
  }

 private:
  MailboxSet* set_;
};

template <typename Poll>
auto MailboxSet::Await(Clock::time_point deadline, Poll&& poll, bool listenForErrors, SourceLocation where)
    -> decltype(poll(std::declval<Held&>())) {
  Held held;
  decltype(poll(held)) result;
  std::deque<Error> unheard;
  Locker locker{&mutex_, where};
  {
    std::unique_lock<Locker> lock(locker);
    if (listenForErrors) ++errorListeners_;
    changed_.wait_until(lock, deadline, [&] {
      result = poll(held);
      return result.has_value();
    });
    if (listenForErrors) {
      --errorListeners_;
      unheard = TrimErrorsLocked();
    }
  }
  // Something was taken: a deposit waiting for room may go on.
  if (result.has_value()) changed_.notify_all();
  if (!unheard.empty()) LogUnheard(unheard);
  return result;
}

inline std::deque<Error> MailboxSet::TrimErrorsLocked() {
  std::deque<Error> unheard;
  while (pendingErrors_.size() > errorListeners_) {
    unheard.push_front(std::move(pendingErrors_.back()));
    pendingErrors_.pop_back();
  }
  return unheard;
}

inline ErrorStream::Offered ErrorStream::Offer(Error error) {
  {
    MonitoredLock guard(set_->mutex_);
    if (set_->closed_) return Offered::kClosed;
    if (set_->errorListeners_ <= set_->pendingErrors_.size()) return Offered::kNoListener;
    set_->pendingErrors_.push_back(std::move(error));
  }
  set_->changed_.notify_all();
  return Offered::kTaken;
}

inline std::optional<Error> ErrorStream::Take(const MailboxSet::Held&) {
  if (set_->pendingErrors_.empty()) return std::nullopt;
  Error e = std::move(set_->pendingErrors_.front());
  set_->pendingErrors_.pop_front();
  return e;
}

}  // namespace thraxel::gen2
