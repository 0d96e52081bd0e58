#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "resources/channel.h"

namespace thraxel::protocol {

// The receiving end of a Channel: what a protocol hands out when only it may
// send (its Errors stream, the result of SyncSetTime). Copies share the channel.
template <typename T>
class Receiver {
 public:
  using Clock = typename Channel<T>::Clock;

  Receiver() = default;
  explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}

  // Blocks until a value arrives; std::nullopt once the channel is closed and
  // drained (or when this receiver has no channel).
  std::optional<T> Receive() const { return channel_ ? channel_->Receive() : std::nullopt; }

  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) const {
    return channel_ ? channel_->ReceiveFor(timeout) : std::nullopt;
  }

  std::optional<T> ReceiveUntil(std::optional<typename Clock::time_point> deadline) const {
    return channel_ ? channel_->ReceiveUntil(deadline) : std::nullopt;
  }

  std::optional<T> TryReceive() const { return channel_ ? channel_->TryReceive() : std::nullopt; }

  bool Valid() const { return channel_ != nullptr; }
  // True when both receive from the same channel.
  bool SameChannel(const Receiver& other) const { return channel_ == other.channel_; }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

}  // namespace thraxel::protocol
