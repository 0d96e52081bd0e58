#pragma once

#include <memory>

#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"
#include "services/hardware/protocol/output.h"
#include "services/hardware/protocol/output_target.h"
#include "services/hardware/protocol/types.h"

namespace thraxel::external {

// One live output of an external board: the protocol and the target the Core
// wants the client to apply. An external output has no actual value of its
// own; the client reports it through the output's value input.
class output final : public protocol::Output {
 public:
  output(protocol::OutputID id, protocol::InputID inputId, protocol::OutputProtocolType protocolType,
         protocol::OutputTargetPtr target);

  protocol::OutputProtocolType Protocol() const override;
  protocol::OutputTargetPtr Target() const override;
  // A watcher with maximum rate 0 and alias "simulatedProtocolOutput" (the
  // alias the simulated board's outputs use as well).
  std::shared_ptr<observer::Watcher> Watch() override;

  protocol::OutputID id() const { return id_; }
  // The input whose samples report the output's value.
  protocol::InputID inputId() const { return input_id_; }

  // These change the output without notifying; the caller notifies() once it
  // has released its own locks.
  void setTarget(protocol::OutputTargetPtr target);
  void setProtocol(protocol::OutputProtocolType protocolType, float defaultValue);

  void notify();

 private:
  const protocol::OutputID id_;
  const protocol::InputID input_id_;
  const std::shared_ptr<observer::Observable> observer_;
  mutable MonitoredMutex mutex_;
  protocol::OutputProtocolType protocol_;
  protocol::OutputTargetPtr target_;
};

}  // namespace thraxel::external
