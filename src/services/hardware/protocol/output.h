#pragma once

#include <memory>

#include "resources/observer/observable.h"
#include "services/hardware/protocol/output_target.h"
#include "services/hardware/protocol/types.h"

namespace thraxel::protocol {

// The live state of one output as the protocol last applied it. Every access
// is safe from any task.
class Output {
 public:
  virtual ~Output() = default;

  // The protocol the output runs.
  virtual OutputProtocolType Protocol() const = 0;

  // The target last applied; nullptr before the first target.
  virtual OutputTargetPtr Target() const = 0;

  // Notified whenever the output's target or protocol changes.
  virtual std::shared_ptr<observer::Watcher> Watch() = 0;
};

}  // namespace thraxel::protocol
