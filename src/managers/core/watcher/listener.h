#pragma once

#include <chrono>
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
