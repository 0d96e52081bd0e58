#pragma once

#include "managers/core/state/cutoff.h"
#include "resources/time_point.h"

namespace thraxel::core {

// The core state: the cutoff in force, the mode flags, the taring flag and the
// end of the running action sequence. Getters are safe from any task.
class State {
 public:
  virtual ~State() = default;

  // nullptr when no cutoff is in force.
  virtual CutoffConditionPtr Cutoff() const = 0;
  virtual bool Debug() const = 0;
  virtual bool Developer() const = 0;
  virtual bool SensorsTaring() const = 0;
  virtual bool CutoffsDisabled() const = 0;
  // The time of the last action of the running sequence; the zero time point
  // (resources::kZeroTimePoint) when none runs.
  virtual resources::TimePoint ActionSequenceRunningUntil() const = 0;
};

using StatePtr = std::shared_ptr<const State>;

}  // namespace thraxel::core
