#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "managers/core/watcher/listener.h"
#include "managers/core/watcher/watch_log.h"
#include "resources/channel.h"
#include "resources/monitored_mutex.h"
#include "resources/one_shot_event.h"
#include "resources/scheduler.h"

namespace thraxel::watcher::detail {

template <typename T>
class ListenerState;

// What the distribution thread takes from its input: a submitted value, a new
// listener, or neither (a wake-up after a listener closed).
template <typename T>
struct Event {
  std::optional<T> value;
  std::shared_ptr<ListenerState<T>> added;
};

// Shared by a listener's handle (consumer side) and the distribution thread.
//
// The initial values wait here and the consumer takes them one by one, which is
// the same as offering them one after another on the stream: a value is gone
// only when taken. A scheduler timer gives up what is left 1 s after the
// listener was made. Live values are handed over on `stream_` by the
// distribution thread, never before the initial values are done.
template <typename T>
class ListenerState final : public std::enable_shared_from_this<ListenerState<T>> {
 public:
  using Clock = std::chrono::steady_clock;

  ListenerState(std::vector<T> initial, std::string alias, std::weak_ptr<Channel<Event<T>>> watchInput)
      : alias_(std::move(alias)),
        watchInput_(std::move(watchInput)),
        initial_(std::make_move_iterator(initial.begin()), std::make_move_iterator(initial.end())),
        initialDeadline_(Clock::now() + kHandOverLimit),
        initialDone_(initial_.empty()),
        initialPending_(!initialDone_) {
    if (initialDone_) initialSent_.Set();
  }

  // Arms the give-up timer of the initial values (needs the owning shared_ptr).
  void StartInitialDeadline() {
    MonitoredLock guard(mutex_);
    if (initialDone_) return;
    initialTimer_ = Scheduler::Shared().At(initialDeadline_, [weak = this->weak_from_this()] {
      if (auto state = weak.lock()) state->InitialDeadlinePassed();
    });
  }

  // Consumer side. `deadline` absent: no time limit.
  std::optional<T> Receive(std::optional<Clock::time_point> deadline) {
    if (std::optional<T> value = TakeInitial()) return value;
    if (closed_.load()) return std::nullopt;
    return stream_.ReceiveUntil(deadline);
  }

  // Callback mode (ValueStream::SetReady).
  void SetReady(std::function<void()> ready) {
    auto shared = std::make_shared<std::function<void()>>(std::move(ready));
    {
      MonitoredLock guard(mutex_);
      ready_ = shared;
    }
    // Live values queue up from now on; Listen calls `ready` for values that
    // already wait in a hand-over.
    stream_.Listen([shared] { (*shared)(); });
    (*shared)();  // initial values, or an end that came before
  }

  std::optional<T> TryReceive() {
    if (std::optional<T> value = TakeInitial()) return value;
    if (closed_.load()) return std::nullopt;
    return stream_.TryReceive();
  }

  bool Ended() {
    if (closed_.load()) return true;
    return !initialPending_.load() && stream_.Closed() && stream_.Size() == 0;
  }

  void Close() {
    if (closed_.exchange(true)) return;
    stream_.Close();  // ends a hand-over in progress at once
    // Lets an idle distribution thread drop this listener now; a busy one drops
    // it before its next value.
    if (auto input = watchInput_.lock()) input->TrySend(Event<T>{});
  }

  bool Closed() const { return closed_.load(); }

  // The watch has ended: no live value will come any more.
  void EndStream() {
    stream_.Close();
    std::shared_ptr<std::function<void()>> ready;
    {
      MonitoredLock guard(mutex_);
      ready = ready_;
    }
    if (ready) (*ready)();
  }

  // Distribution side: offers one value for at most 1 s.
  void Deliver(T value) {
    initialSent_.Wait();  // live values never overtake the initial ones
    if (stream_.SendFor(std::move(value), kHandOverLimit)) return;
    if (closed_.load()) {
      LogListenerClosed();
    } else {
      LogListenerBlocked(alias_);
    }
  }

 private:
  std::optional<T> TakeInitial() {
    std::optional<T> value;
    bool gaveUp = false;
    bool done = false;
    Timer finished;  // cancelled after unlocking: its job takes the lock
    {
      if (!initialPending_.load()) return std::nullopt;  // the usual case, without the lock
      MonitoredLock guard(mutex_);
      if (initialDone_ || closed_.load()) return std::nullopt;
      if (Clock::now() >= initialDeadline_) {
        GiveUpLocked();
        gaveUp = true;
      } else {
        value = std::move(initial_.front());
        initial_.pop_front();
        if (initial_.empty()) {
          initialDone_ = true;
          initialPending_.store(false);
          done = true;
          finished = std::move(initialTimer_);
        }
      }
    }
    if (gaveUp) LogInitialValuesTimedOut();
    if (gaveUp || done) initialSent_.Set();
    return value;
  }

  void InitialDeadlinePassed() {
    {
      MonitoredLock guard(mutex_);
      if (initialDone_) return;
      GiveUpLocked();
    }
    LogInitialValuesTimedOut();
    initialSent_.Set();
  }

  void GiveUpLocked() {
    initialDone_ = true;
    initialPending_.store(false);
    initial_.clear();
  }

  const std::string alias_;
  const std::weak_ptr<Channel<Event<T>>> watchInput_;
  Channel<T> stream_{0};
  OneShotEvent initialSent_;
  std::atomic<bool> closed_{false};

  MonitoredMutex mutex_;  // guards the initial values
  std::deque<T> initial_;
  const Clock::time_point initialDeadline_;
  bool initialDone_;
  std::atomic<bool> initialPending_;  // !initialDone_, readable without the lock
  Timer initialTimer_;
  std::shared_ptr<std::function<void()>> ready_;  // callback mode
};

// The consumer's handle.
template <typename T>
class ListenerImpl final : public Listener<T>, public ValueStream<T> {
 public:
  using Clock = typename ValueStream<T>::Clock;

  explicit ListenerImpl(std::shared_ptr<ListenerState<T>> state) : state_(std::move(state)) {}
  ~ListenerImpl() override { state_->Close(); }
  ListenerImpl(const ListenerImpl&) = delete;
  ListenerImpl& operator=(const ListenerImpl&) = delete;

  ValueStream<T>& Stream() override { return *this; }
  void Close() override { state_->Close(); }

  std::optional<T> Receive() override { return state_->Receive(std::nullopt); }
  std::optional<T> ReceiveFor(typename Clock::duration timeout) override {
    return state_->Receive(Clock::now() + timeout);
  }
  void SetReady(std::function<void()> ready) override { state_->SetReady(std::move(ready)); }
  std::optional<T> TryReceive() override { return state_->TryReceive(); }
  bool Ended() override { return state_->Ended(); }

 private:
  std::shared_ptr<ListenerState<T>> state_;
};

}  // namespace thraxel::watcher::detail
