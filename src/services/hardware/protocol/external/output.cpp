/*
 * Implements the external output. The ID and input ID are fixed at construction, while the
 * protocol and target are guarded by the output's own mutex. setTarget and setProtocol change the
 * output without notifying anyone, so watchers hear of a change only when notify() is called.
 */
#include "services/hardware/protocol/external/output.h"

#include <utility>

namespace thraxel::external {

output::output(protocol::OutputID id, protocol::InputID inputId, protocol::OutputProtocolType protocolType,
               protocol::OutputTargetPtr target)
    : id_(id),
      input_id_(inputId),
      observer_(observer::NewObservable()),
      protocol_(protocolType),
      target_(std::move(target)) {}

protocol::OutputProtocolType output::Protocol() const {
  MonitoredLock guard(mutex_);
  return protocol_;
}

protocol::OutputTargetPtr output::Target() const {
  MonitoredLock guard(mutex_);
  return target_;
}

std::shared_ptr<observer::Watcher> output::Watch() { return observer_->Watch(0, "simulatedProtocolOutput"); }

void output::setTarget(protocol::OutputTargetPtr target) {
  MonitoredLock guard(mutex_);
  target_ = std::move(target);
}

void output::setProtocol(protocol::OutputProtocolType protocolType, float defaultValue) {
  MonitoredLock guard(mutex_);
  protocol_ = protocolType;
  // Changing protocol always discards the previous target and replaces it with an inactive one at
  // defaultValue.
  target_ = protocol::NewOutputTarget(id_, false, defaultValue, 0);
}

// Takes no lock of this output, so watchers are notified with the output's mutex free.
void output::notify() { observer_->Updated(); }

}  // namespace thraxel::external
