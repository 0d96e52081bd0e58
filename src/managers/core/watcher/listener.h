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

  // For a consumer without a task of its own (a gRPC reactor). `ready` is
  // called once at once and then whenever a value may have become available or
  // the stream may have ended, on the task that made it so: it must only
  // schedule the consumer, never block or call into this stream. The consumer
  // takes values with TryReceive until it answers nothing, then checks Ended.
  // From this call on live values do not wait for the consumer: a bounded
  // backlog queues up, and a value that finds it full is skipped for this
  // listener (as one not taken within 1 s would be). Set it once, before
  // receiving.
  virtual void SetReady(std::function<void()> ready) = 0;

  // The next value if one is waiting now; never blocks.
  virtual std::optional<T> TryReceive() = 0;

  // Nothing more will come: the listener was closed, or its watch ended and
  // every value was taken.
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
