#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace thraxel::watcher {

// The receiving end of a listener: every value is handed over, a value is
// delivered only when the consumer takes it.
template <typename T>
class ValueStream {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~ValueStream() = default;

  // Blocks until the next value. std::nullopt once the listener is closed (or
  // its watch has ended and no initial value is left).
  virtual std::optional<T> Receive() = 0;

  // Like Receive, giving up after `timeout` (std::nullopt).
  virtual std::optional<T> ReceiveFor(Clock::duration timeout) = 0;

  // For a consumer without a task of its own (a stream reactor). `ready` is
  // called whenever a value may be waiting or the stream may have ended, once at
  // once when values wait already; it runs on the delivering task and must only
  // wake the consumer, which then takes values with TryReceive until there are
  // none and checks Ended. With `ready` set, live values queue for the consumer
  // (up to Channel::kListenerBacklog) instead of waiting for it to receive; a
  // consumer that falls further behind skips values, as a blocked one does.
  virtual void OnReady(std::function<void()> ready) = 0;

  // The next value if one is waiting; never blocks.
  virtual std::optional<T> TryReceive() = 0;

  // No value will come any more: the listener is closed, or its watch has ended
  // and every value was taken.
  virtual bool Ended() = 0;
};

// One client's view of a Watch: first the initial values given to NewListener,
// then every value submitted after NewListener returned, in order. A value the
// consumer does not take within 1 s is skipped for it.
template <typename T>
class Listener {
 public:
  virtual ~Listener() = default;

  virtual ValueStream<T>& Stream() = 0;

  // Stops deliveries to this listener and removes it from its watch. Called
  // when the consumer stops reading; destroying the listener does the same.
  // Further calls do nothing.
  virtual void Close() = 0;
};

}  // namespace thraxel::watcher
