#pragma once

#include <memory>

#include "resources/sample.h"
#include "services/hardware/protocol/types.h"

namespace thraxel::protocol {

// What one output should do. Immutable.
class OutputTarget {
 public:
  virtual ~OutputTarget() = default;

  // Whether the output drives its ESC or servo; an inactive output holds its
  // protocol's default value.
  virtual bool Active() const = 0;
  virtual protocol::OutputID OutputID() const = 0;
  // Largest change of the value per second; 0 means no limit.
  virtual float RateLimit() const = 0;
  // In the units of the output's current protocol.
  virtual float Value() const = 0;
};

using OutputTargetPtr = std::shared_ptr<const OutputTarget>;

// An output target to apply at a given wall-clock time. Immutable.
class TimedOutputTarget {
 public:
  virtual ~TimedOutputTarget() = default;

  virtual OutputTargetPtr Target() const = 0;
  virtual resources::TimePoint Timestamp() const = 0;
};

using TimedOutputTargetPtr = std::shared_ptr<const TimedOutputTarget>;

// The standard values.
OutputTargetPtr NewOutputTarget(protocol::OutputID oid, bool active, float value, float rateLimit);
TimedOutputTargetPtr NewTimedOutputTarget(resources::TimePoint time, OutputTargetPtr target);

}  // namespace thraxel::protocol
