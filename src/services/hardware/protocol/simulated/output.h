#pragma once

#include <memory>

#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"
#include "services/hardware/protocol/output.h"
#include "services/hardware/protocol/output_target.h"
#include "services/hardware/protocol/types.h"

namespace thraxel::simulated {

// One live output of a simulated board: the protocol and target the board last
// applied, and the simulated actual value, which follows the target at its
// rate limit.
class SimulatedOutput final : public protocol::Output {
 public:
  SimulatedOutput(protocol::OutputID id, protocol::InputID inputId, protocol::OutputProtocolType protocolType,
                  protocol::OutputTargetPtr target);

  protocol::OutputProtocolType Protocol() const override;
  protocol::OutputTargetPtr Target() const override;
  // A watcher with maximum rate 0 and alias "simulatedProtocolOutput".
  std::shared_ptr<observer::Watcher> Watch() override;

  protocol::OutputID Id() const { return id_; }
  // The input whose samples report the actual value.
  protocol::InputID InputId() const { return inputId_; }

  // The state the sampling task reads.
  struct Snapshot {
    protocol::OutputProtocolType protocolType;
    bool active;
    float value;
  };
  Snapshot Read() const;

  // These change the output without notifying; the caller notifies() once it
  // has released its own locks.
  void SetTarget(protocol::OutputTargetPtr target);
  void SetProtocol(protocol::OutputProtocolType protocolType, float defaultValue);

  // One 50 ms step of the actual value towards the target's value, at most
  // rateLimit / 20 when the target has a rate limit. True when it moved.
  bool Follow();

  void Notify();

 private:
  const protocol::OutputID id_;
  const protocol::InputID inputId_;
  const std::shared_ptr<observer::Observable> observer_;
  mutable MonitoredMutex mutex_;
  protocol::OutputProtocolType protocol_;
  protocol::OutputTargetPtr target_;
  float value_ = 0;
};

}  // namespace thraxel::simulated
