#include "services/hardware/protocol_follower.h"

#include <optional>
#include <utility>

#include "resources/log.h"

namespace thraxel::hardware {

class protocolFollower::activeScope {
 public:
  explicit activeScope(protocolFollower& follower) : follower_(follower) { follower_.active_.fetch_add(1); }
  ~activeScope() { follower_.active_.fetch_sub(1); }
  activeScope(const activeScope&) = delete;
  activeScope& operator=(const activeScope&) = delete;

 private:
  protocolFollower& follower_;
};

protocolFollower::protocolFollower(protocol::ProtocolPtr protocol, std::shared_ptr<observer::Observable> board,
                                   std::function<Status(const Error&)> onError)
    : protocol_(std::move(protocol)),
      board_(std::move(board)),
      on_error_(std::move(onError)),
      errors_(protocol_->Errors()),
      arrived_(observer::NewObservable()) {
  relay_ = protocol_->Watch()->Subscribe([this] { relay(); });
  if (errors_.Valid()) {
    monitor_ = arrived_->Subscribe(0, "protocolMonitor", [this] { monitor(); });
    errors_.Listen([arrived = arrived_] { arrived->Updated(); });
  }
}

protocolFollower::~protocolFollower() {
  stop();
  relay_.reset();
  monitor_.reset();
}

void protocolFollower::stop() {
  if (stopped_.exchange(true)) return;
  endMonitor();
}

void protocolFollower::endMonitor() {
  if (monitor_ended_.exchange(true)) return;
  errors_.StopListening();
  LOG("Protocol monitor closed.");
}

void protocolFollower::relay() {
  activeScope active(*this);
  if (stopped_.load()) return;
  board_->Updated();
}

void protocolFollower::monitor() {
  activeScope active(*this);
  while (!stopped_.load() && !monitor_ended_.load()) {
    std::optional<Error> error = errors_.TryReceive();
    if (!error) return;
    const Status accepted = on_error_(*error);
    if (accepted.ok()) {
      endMonitor();
      return;
    }
    LOG("{}", accepted.error().Message());
  }
}

}  // namespace thraxel::hardware
