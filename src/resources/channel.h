#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace thraxel {

// A queue between tasks with a fixed capacity.
//
// Capacity 0 is a hand-over: Send returns only once a receiver has taken the
// value (or, for SendFor, gives the value back when nobody took it in time).
// Capacity N > 0 buffers up to N values; Send waits while the buffer is full.
//
// Close() wakes every waiter. After it, sends fail; receives still drain values
// already buffered and then report nothing (std::nullopt).
//
// A listener (Listen) stands in for a receiver that is always waiting, for a
// consumer without a task of its own: while one is attached, a send never
// waits (on a hand-over channel up to kListenerBacklog values queue up for it)
// and the listener's `ready` is called after each value arrives; the listener
// takes the values with TryReceive.
//
// A sender without a task of its own, that offers with TrySend and must offer
// again once somebody receives, can have a hook called each time a receiver
// starts waiting (OnReceiverWaiting).
template <typename T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kListenerBacklog = 64;

  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is buffered (capacity > 0) or taken (capacity 0).
  // False when the channel is closed.
  bool Send(T value) { return SendUntil(std::move(value), std::nullopt); }

  // Like Send with a time limit. False on time-out or when closed; the value is
  // then not delivered.
  template <typename Rep, typename Period>
  bool SendFor(T value, std::chrono::duration<Rep, Period> timeout) {
    return SendUntil(std::move(value), Clock::now() + timeout);
  }

  // Never waits. With capacity 0 it succeeds only when a receiver is waiting.
  bool TrySend(T value) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (listener_) return QueueForListener(lock, std::move(value));
      if (waitingReceivers_ <= pendingHandovers_) return false;
      return HandOver(lock, std::move(value), std::nullopt);
    }
    if (buffer_.size() >= capacity_) return false;
    buffer_.push_back({nextId_++, std::move(value)});
    notEmpty_.notify_one();
    WakeListener(lock);
    return true;
  }

  // Blocks until a value arrives. std::nullopt once closed and drained.
  std::optional<T> Receive() { return ReceiveUntil(std::nullopt); }

  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    return ReceiveUntil(Clock::now() + timeout);
  }

  std::optional<T> ReceiveUntil(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    ++waitingReceivers_;
    notFull_.notify_all();  // a TrySend on a hand-over may now find us
    if (receiverWaiting_) receiverWaiting_();
    bool ready = Wait(lock, notEmpty_, deadline, [&] { return !buffer_.empty() || closed_; });
    --waitingReceivers_;
    if (!ready || buffer_.empty()) return std::nullopt;
    return PopFront();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mutex_);
    if (buffer_.empty()) return std::nullopt;
    return PopFront();
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }

  // Attaches `ready` as the listener (replacing any other); it is called once
  // at once when values are waiting already. It runs on the sender's task,
  // without the channel's lock: it must only wake the listener.
  void Listen(std::function<void()> ready) {
    auto listener = std::make_shared<std::function<void()>>(std::move(ready));
    bool waiting = false;
    {
      std::lock_guard lock(mutex_);
      listener_ = listener;
      waiting = !buffer_.empty();
      notFull_.notify_all();  // senders blocked on a full buffer or a hand-over re-check
    }
    if (waiting) (*listener)();
  }

  // Sets (or, with nullptr, removes) the hook called each time a receiver
  // starts waiting. It runs under the channel's lock: it must not call the
  // channel, only wake the sender (which then offers from its own task). When
  // it is removed no call of it is in progress.
  void OnReceiverWaiting(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    receiverWaiting_ = std::move(hook);
  }

  // Detaches the listener. A send that is calling it may still finish the call.
  void StopListening() {
    std::lock_guard lock(mutex_);
    listener_.reset();
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Values buffered (or offered, for a hand-over) and not yet received.
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  struct Entry {
    uint64_t id;
    T value;
  };

  template <typename Pred>
  static bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   std::optional<Clock::time_point> deadline, Pred pred) {
    if (!deadline) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_until(lock, *deadline, pred);
  }

  bool SendUntil(T value, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (listener_) return QueueForListener(lock, std::move(value));
      return HandOver(lock, std::move(value), deadline);
    }
    if (!Wait(lock, notFull_, deadline, [&] { return closed_ || buffer_.size() < capacity_; })) return false;
    if (closed_) return false;
    buffer_.push_back({nextId_++, std::move(value)});
    notEmpty_.notify_one();
    WakeListener(lock);
    return true;
  }

  // A hand-over with a listener: queues the value for it without waiting.
  // False when the listener's backlog is full.
  bool QueueForListener(std::unique_lock<std::mutex>& lock, T value) {
    if (buffer_.size() >= kListenerBacklog) return false;
    buffer_.push_back({nextId_++, std::move(value)});
    notEmpty_.notify_one();
    WakeListener(lock);
    return true;
  }

  // Calls the listener, if any, after releasing the lock.
  void WakeListener(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<std::function<void()>> listener = listener_;
    lock.unlock();
    if (listener) (*listener)();
  }

  // Offers the value and waits until a receiver took it.
  bool HandOver(std::unique_lock<std::mutex>& lock, T value, std::optional<Clock::time_point> deadline) {
    const uint64_t id = nextId_++;
    buffer_.push_back({id, std::move(value)});
    ++pendingHandovers_;
    notEmpty_.notify_one();
    bool taken = Wait(lock, taken_, deadline, [&] { return lastTakenId_ >= id || closed_; });
    --pendingHandovers_;
    if (taken && lastTakenId_ >= id) return true;
    if (lastTakenId_ >= id) return true;  // taken right at the deadline
    for (auto it = buffer_.begin(); it != buffer_.end(); ++it) {
      if (it->id == id) {
        buffer_.erase(it);
        break;
      }
    }
    return false;
  }

  T PopFront() {
    Entry entry = std::move(buffer_.front());
    buffer_.pop_front();
    if (entry.id > lastTakenId_) lastTakenId_ = entry.id;
    if (capacity_ == 0) {
      taken_.notify_all();
    } else {
      notFull_.notify_one();
    }
    return std::move(entry.value);
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable taken_;
  std::deque<Entry> buffer_;
  uint64_t nextId_ = 1;
  uint64_t lastTakenId_ = 0;
  std::size_t waitingReceivers_ = 0;
  std::size_t pendingHandovers_ = 0;
  bool closed_ = false;
  std::shared_ptr<std::function<void()>> listener_;
  std::function<void()> receiverWaiting_;
};

}  // namespace thraxel
