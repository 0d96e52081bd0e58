#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "resources/error.h"
#include "resources/observer/observable.h"
#include "services/hardware/protocol/protocol.h"

namespace thraxel::hardware {

// The two tasks a board keeps for the protocol assigned to it:
// - the relay, which notifies the board's observable each time the protocol's
//   watcher reports a change (limit switch, fault codes, closing);
// - the monitor, which receives the protocol's run-time errors and hands each
//   to `onError` (the board's setRuntimeError). Once one is accepted the
//   monitor ends, so an assigned protocol produces at most one run-time error.
//   A refused error is logged and the monitor goes on receiving, so that an
//   error the protocol reports after the board's long operation still reaches
//   the board.
//
// stop() ends both tasks (the monitor within kMonitorPoll); it may be called
// from any task, including from inside onError. The destructor stops and joins
// them, so it must not run on one of the follower's own tasks.
class protocolFollower {
 public:
  static constexpr std::chrono::milliseconds kMonitorPoll{50};

  protocolFollower(protocol::ProtocolPtr protocol, std::shared_ptr<observer::Observable> board,
                   std::function<Status(const Error&)> onError);
  ~protocolFollower();
  protocolFollower(const protocolFollower&) = delete;
  protocolFollower& operator=(const protocolFollower&) = delete;

  void stop();

  // Both tasks have ended.
  bool finished() const { return running_.load() == 0; }

 private:
  void relay();
  void monitor(const std::stop_token& stop);

  const protocol::ProtocolPtr protocol_;
  const std::shared_ptr<observer::Observable> board_;
  const std::function<Status(const Error&)> on_error_;
  const std::shared_ptr<observer::Watcher> watcher_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> running_{2};
  std::jthread relay_;
  std::jthread monitor_;
};

}  // namespace thraxel::hardware
