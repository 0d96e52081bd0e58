#pragma once

#include <chrono>
#include <vector>

#include "resources/sample.h"

namespace thraxel::recording {

// Puts the samples of one signal onto a time grid that starts at `start` and
// advances by `step`, one input sample at a time (no thread, no queue).
//
// A grid point that falls exactly on an input sample takes that sample as it
// is. A grid point between two input samples takes, with
// ResampleAlgorithmLinearInterpolation, the value on the straight line between
// them (signal ID and active flag of the earlier one), and with
// ResampleAlgorithmStepAfter the earlier sample's value and flag. Grid points
// before the first sample and after the last one give nothing. With a step of
// 0 the samples pass unchanged.
class Resampler {
 public:
  // `algorithm` must be one of the two above (anything else ends the process
  // with "unimplemented algorithm"); `step` must not be negative.
  Resampler(resources::ResampleAlgorithmType algorithm, std::chrono::nanoseconds step, resources::TimePoint start);

  // Feeds the next input sample (timestamps strictly rising) and appends the
  // samples it completes to `out`.
  void Push(const resources::Sample& sample, std::vector<resources::Sample>& out) {
    // Most samples of a fast signal fall between two grid points.
    if (hasPrevious_ && step_.count() != 0 && sample.Timestamp() < next_) {
      previous_ = sample;
      return;
    }
    PushSlow(sample, out);
  }

  // The value at grid time `t` between samples `p` and `s` (p.time < t < s.time).
  static float Interpolate(const resources::Sample& p, const resources::Sample& s, resources::TimePoint t);

 private:
  void PushSlow(const resources::Sample& sample, std::vector<resources::Sample>& out);
  void PushFirst(const resources::Sample& sample, std::vector<resources::Sample>& out);

  resources::ResampleAlgorithmType algorithm_;
  std::chrono::nanoseconds step_;
  resources::TimePoint next_;  // the next grid time
  bool hasPrevious_ = false;
  resources::Sample previous_;
};

}  // namespace thraxel::recording
