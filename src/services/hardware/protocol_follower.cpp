#include "services/hardware/protocol_follower.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "resources/log.h"

namespace thraxel::hardware {

protocolFollower::protocolFollower(protocol::ProtocolPtr protocol, std::shared_ptr<observer::Observable> board,
                                   std::function<Status(const Error&)> onError)
    : protocol_(std::move(protocol)),
      board_(std::move(board)),
      on_error_(std::move(onError)),
      watcher_(protocol_->Watch()) {
  relay_ = std::jthread([this] { relay(); });
  monitor_ = std::jthread([this](const std::stop_token& stop) { monitor(stop); });
}

protocolFollower::~protocolFollower() {
  stop();
  // The jthreads join as members are destroyed, monitor_ first.
}

void protocolFollower::stop() {
  if (stopped_.exchange(true)) return;
  monitor_.request_stop();
  watcher_->Close();
}

void protocolFollower::relay() {
  for (;;) {
    watcher_->Next();
    if (stopped_.load()) break;
    board_->Updated();
  }
  running_.fetch_sub(1);
}

void protocolFollower::monitor(const std::stop_token& stop) {
  const resources::Receiver<Error> errors = protocol_->Errors();
  if (!errors.Valid()) {
    // Nothing to receive: wait for the end.
    std::mutex mutex;
    std::condition_variable_any ended;
    std::unique_lock lock(mutex);
    ended.wait(lock, stop, [] { return false; });
  }
  while (errors.Valid() && !stop.stop_requested()) {
    std::optional<Error> error = errors.ReceiveFor(kMonitorPoll);
    if (!error || stop.stop_requested()) continue;
    const Status accepted = on_error_(*error);
    if (accepted.ok()) break;
    LOG("{}", accepted.error().Message());
  }
  LOG("Protocol monitor closed.");
  running_.fetch_sub(1);
}

}  // namespace thraxel::hardware
