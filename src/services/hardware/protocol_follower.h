#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "resources/error.h"
#include "resources/observer/observable.h"
#include "services/hardware/protocol/protocol.h"

namespace thraxel::hardware {

// What a board keeps for the protocol assigned to it, without a thread of its
// own (both run as subscriptions on the shared scheduler):
// - the relay, which notifies the board's observable each time the protocol's
//   watcher reports a change (limit switch, fault codes, closing);
// - the monitor, which listens on the protocol's run-time errors and hands each
//   to `onError` (the board's SetRuntimeError) as soon as it is sent, so none
//   is lost between two looks. Once one is accepted the monitor ends, so an
//   assigned protocol produces at most one run-time error. A refused error is
//   logged and the monitor goes on, so that an error the protocol reports after
//   the board's long operation still reaches the board.
//
// Stop() ends both without waiting; it may be called from any task, also from
// inside onError (which may be running when stop returns: its result is then
// the board's to ignore). The destructor waits for a callback in progress, so
// it must not run inside one of the follower's own callbacks, nor under a lock
// that onError takes unless Finished() is true.
class ProtocolFollower {
 public:
  ProtocolFollower(protocol::ProtocolPtr protocol, std::shared_ptr<observer::Observable> board,
                   std::function<Status(const Error&)> onError);
  ~ProtocolFollower();
  ProtocolFollower(const ProtocolFollower&) = delete;
  ProtocolFollower& operator=(const ProtocolFollower&) = delete;

  void Stop();

  // Stopped, and no callback is in progress or can still act.
  bool Finished() const { return stopped_.load() && active_.load() == 0; }

 private:
  // Keeps a callback's work between its check of stopped_ and its end visible
  // to Finished().
  class ActiveScope;

  void Relay();
  void Monitor();
  // Ends the monitor once: stops listening and logs "Protocol monitor closed.".
  void EndMonitor();

  const protocol::ProtocolPtr protocol_;
  const std::shared_ptr<observer::Observable> board_;
  const std::function<Status(const Error&)> onError_;
  const Receiver<Error> errors_;
  // Notified by the errors channel when an error arrives.
  const std::shared_ptr<observer::Observable> arrived_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> monitorEnded_{false};
  std::atomic<int> active_{0};
  std::unique_ptr<observer::Subscription> relay_;
  std::unique_ptr<observer::Subscription> monitor_;
};

}  // namespace thraxel::hardware
