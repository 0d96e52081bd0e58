/*
 * Holds one gen2 output's protocol and target behind its own lock. Readers copy the current value
 * under the lock, and both setters replace the state and notify watchers while still holding it.
 * SetProtocol rebuilds the target as an inactive one at the protocol's default, so a target set
 * earlier never survives a protocol change.
 */
#include "services/hardware/protocol/gen2/output.h"

#include <utility>

namespace thraxel::gen2 {

Gen2Output::Gen2Output(protocol::OutputID id) : id_(id), observer_(observer::NewObservable()) {}

protocol::OutputProtocolType Gen2Output::Protocol() const {
  MonitoredLock guard(mutex_);
  return protocol_;
}

protocol::OutputTargetPtr Gen2Output::Target() const {
  MonitoredLock guard(mutex_);
  return target_;
}

std::shared_ptr<observer::Watcher> Gen2Output::Watch() { return observer_->Watch(0, "gen2ProtocolOutput"); }

void Gen2Output::SetOutputTarget(protocol::OutputTargetPtr target) {
  MonitoredLock guard(mutex_);
  target_ = std::move(target);
  observer_->Updated();
}

void Gen2Output::SetProtocol(protocol::OutputProtocolType protocolType, float defaultValue) {
  MonitoredLock guard(mutex_);
  protocol_ = protocolType;
  target_ = protocol::NewOutputTarget(id_, false, defaultValue, 0);
  observer_->Updated();
}

std::shared_ptr<Gen2Output> NewOutput(protocol::OutputID id) { return std::make_shared<Gen2Output>(id); }

}  // namespace thraxel::gen2
