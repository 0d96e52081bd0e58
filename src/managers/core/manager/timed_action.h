#pragma once

#include <vector>

#include "managers/core/io/ids.h"
#include "resources/time_point.h"

namespace thraxel::core {

// One output target of a timed action: which output, and what it should do.
struct SequenceTarget {
  OutputID output;
  bool active = false;
  float value = 0;
  float rateLimit = 0;
};

// One step of a timed action sequence: the targets to apply at `time`, and
// whether the recorder takes a sample at that moment.
struct TimedAction {
  resources::TimePoint time = resources::kZeroTimePoint;
  std::vector<SequenceTarget> targets;
  bool takeSample = false;
};

// At most this many actions in one sequence.
inline constexpr size_t kMaxSequenceActions = 10000;

}  // namespace thraxel::core
