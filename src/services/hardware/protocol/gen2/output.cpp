#include "services/hardware/protocol/gen2/output.h"

#include <utility>

namespace thraxel::gen2 {

output::output(protocol::OutputID id) : id_(id), observer_(observer::NewObservable()) {}

protocol::OutputProtocolType output::Protocol() const {
  MonitoredLock guard(mutex_);
  return protocol_;
}

protocol::OutputTargetPtr output::Target() const {
  MonitoredLock guard(mutex_);
  return target_;
}

std::shared_ptr<observer::Watcher> output::Watch() { return observer_->Watch(0, "gen2ProtocolOutput"); }

void output::setOutputTarget(protocol::OutputTargetPtr target) {
  MonitoredLock guard(mutex_);
  target_ = std::move(target);
  observer_->Updated();
}

void output::setProtocol(protocol::OutputProtocolType protocolType, float defaultValue) {
  MonitoredLock guard(mutex_);
  protocol_ = protocolType;
  target_ = protocol::NewOutputTarget(id_, false, defaultValue, 0);
  observer_->Updated();
}

std::shared_ptr<output> newOutput(protocol::OutputID id) { return std::make_shared<output>(id); }

}  // namespace thraxel::gen2
