/*
 * Ties a protocol to its board through two subscriptions. The protocol's watcher triggers Relay,
 * which notifies the board. When the protocol has a valid error receiver, each arriving error
 * notifies a private observable, whose subscription runs Monitor. Atomic flags let Stop end both
 * without waiting, and ActiveScope counts the running callbacks for Finished().
 */
#include "services/hardware/protocol_follower.h"

#include <optional>
#include <utility>

#include "resources/log.h"

namespace thraxel::hardware {

class ProtocolFollower::ActiveScope {
 public:
  // The counter rises on entry and falls on every exit path, early returns included, so Finished()
  // stays false while a callback runs.
  explicit ActiveScope(ProtocolFollower& follower) : follower_(follower) { follower_.active_.fetch_add(1); }
  ~ActiveScope() { follower_.active_.fetch_sub(1); }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;

 private:
  ProtocolFollower& follower_;
};

ProtocolFollower::ProtocolFollower(protocol::ProtocolPtr protocol, std::shared_ptr<observer::Observable> board,
                                   std::function<Status(const Error&)> onError)
    : protocol_(std::move(protocol)),
      board_(std::move(board)),
      onError_(std::move(onError)),
      errors_(protocol_->Errors()),
      arrived_(observer::NewObservable()) {
  relay_ = protocol_->Watch()->Subscribe([this] { Relay(); });
  if (errors_.Valid()) {
    monitor_ = arrived_->Subscribe(0, "protocolMonitor", [this] { Monitor(); });
    // The listener captures the observable by value and does not reach through this.
    errors_.Listen([arrived = arrived_] { arrived->Updated(); });
  }
}

ProtocolFollower::~ProtocolFollower() {
  Stop();
  relay_.reset();
  monitor_.reset();
}

void ProtocolFollower::Stop() {
  if (stopped_.exchange(true)) return;
  EndMonitor();
}

void ProtocolFollower::EndMonitor() {
  if (monitorEnded_.exchange(true)) return;
  errors_.StopListening();
  LOG("Protocol monitor closed.");
}

void ProtocolFollower::Relay() {
  ActiveScope active(*this);
  if (stopped_.load()) return;
  board_->Updated();
}

void ProtocolFollower::Monitor() {
  ActiveScope active(*this);
  while (!stopped_.load() && !monitorEnded_.load()) {
    std::optional<Error> error = errors_.TryReceive();
    // With nothing queued, Monitor returns and runs again on the next arrival notification.
    if (!error) return;
    const Status accepted = onError_(*error);
    if (accepted.ok()) {
      EndMonitor();
      return;
    }
    LOG("{}", accepted.error().Message());
  }
}

}  // namespace thraxel::hardware
