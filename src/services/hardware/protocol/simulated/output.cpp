/*
 * Holds one simulated output's protocol, target and actual value behind its own mutex. The board's
 * setters and the sampling pass replace protocol and target, the 50 ms following task moves the
 * value through Follow, and Read hands the sampling pass all three as one consistent snapshot.
 * Observers are told of changes only through Notify, which takes no lock of this class.
 */
#include "services/hardware/protocol/simulated/output.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace thraxel::simulated {

SimulatedOutput::SimulatedOutput(protocol::OutputID id, protocol::InputID inputId,
                                 protocol::OutputProtocolType protocolType, protocol::OutputTargetPtr target)
    : id_(id),
      inputId_(inputId),
      observer_(observer::NewObservable()),
      protocol_(protocolType),
      target_(std::move(target)) {}

protocol::OutputProtocolType SimulatedOutput::Protocol() const {
  MonitoredLock guard(mutex_);
  return protocol_;
}

protocol::OutputTargetPtr SimulatedOutput::Target() const {
  MonitoredLock guard(mutex_);
  return target_;
}

std::shared_ptr<observer::Watcher> SimulatedOutput::Watch() { return observer_->Watch(0, "simulatedProtocolOutput"); }

SimulatedOutput::Snapshot SimulatedOutput::Read() const {
  MonitoredLock guard(mutex_);
  // A missing target reads as inactive.
  return {protocol_, target_ && target_->Active(), value_};
}

void SimulatedOutput::SetTarget(protocol::OutputTargetPtr target) {
  MonitoredLock guard(mutex_);
  target_ = std::move(target);
}

void SimulatedOutput::SetProtocol(protocol::OutputProtocolType protocolType, float defaultValue) {
  MonitoredLock guard(mutex_);
  protocol_ = protocolType;
  // Changing protocol always discards the old target for an inactive one at the protocol's
  // default.
  target_ = protocol::NewOutputTarget(id_, false, defaultValue, 0);
}

bool SimulatedOutput::Follow() {
  MonitoredLock guard(mutex_);
  if (!target_) return false;
  // The difference is taken in double so that small steps between large float values are not lost
  // before clamping.
  double diff = static_cast<double>(target_->Value()) - static_cast<double>(value_);
  const double rateLimit = target_->RateLimit();
  // Example: rate limit 100 per second gives step 5, so value 1000 with target 1500 becomes 1005.
  // A rate limit of 0 or less lets the value jump straight to the target.
  if (rateLimit > 0) {
    const double step = 0.05 * rateLimit;  // the change allowed in 50 ms
    diff = std::clamp(diff, -step, step);
  }
  if (diff == 0 || std::isnan(diff)) return false;
  const float next = static_cast<float>(static_cast<double>(value_) + diff);
  // A step too small to change the float is reported as no movement, so the following task does
  // not notify forever.
  if (next == value_) return false;
  value_ = next;
  return true;
}

void SimulatedOutput::Notify() { observer_->Updated(); }

}  // namespace thraxel::simulated
