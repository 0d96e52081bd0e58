#pragma once

#include <memory>

#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"
#include "services/hardware/protocol/output.h"
#include "services/hardware/protocol/output_target.h"
#include "services/hardware/protocol/types.h"

namespace thraxel::gen2 {

// The live state of one output of a gen2 board: the protocol and the target
// the connection last applied. Every change notifies the watchers, while the
// output's lock is held (the observable never blocks).
class Gen2Output final : public protocol::Output {
 public:
  explicit Gen2Output(protocol::OutputID id);

  protocol::OutputID Id() const { return id_; }

  // OutputProtocolType::Unknown until a protocol is set.
  protocol::OutputProtocolType Protocol() const override;
  // nullptr until the first protocol or target is set.
  protocol::OutputTargetPtr Target() const override;
  // A watcher with maximum rate 0 and alias "gen2ProtocolOutput".
  std::shared_ptr<observer::Watcher> Watch() override;

  // Stores the target.
  void SetOutputTarget(protocol::OutputTargetPtr target);
  // Stores the protocol; the target becomes inactive at `defaultValue` with no
  // rate limit.
  void SetProtocol(protocol::OutputProtocolType protocolType, float defaultValue);

 private:
  const protocol::OutputID id_;
  const std::shared_ptr<observer::Observable> observer_;
  mutable MonitoredMutex mutex_;
  protocol::OutputProtocolType protocol_ = protocol::OutputProtocolType::Unknown;
  protocol::OutputTargetPtr target_;
};

std::shared_ptr<Gen2Output> NewOutput(protocol::OutputID id);

}  // namespace thraxel::gen2
