#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "resources/error.h"
#include "resources/sample.h"

namespace thraxel::filters {

inline constexpr std::string_view kNegativeCutoffMessage = "cannot set a negative value on the LPF";
inline constexpr std::string_view kTimestampOrderMessage =
    "filter samples must be given in incrementing timestamp order";

// First-order low-pass filter for irregularly spaced samples.
//
// The smoothing factor is computed for the actual time step of each sample, so
// that the -3 dB point stays at the cutoff frequency however the samples are
// spaced. A cutoff of 0 passes values through unchanged (the time order is still
// enforced). Safe to call from any task.
class LowPassFilter {
 public:
  virtual ~LowPassFilter() = default;

  // Filters one sample and returns the filtered value. Fails, changing nothing,
  // when `timestamp` is not after the previous sample's. A value that is not
  // finite (NaN or infinite) is returned unchanged and leaves the filter's
  // output state as it was, so one bad reading cannot poison every later output.
  virtual Result<float> ProcessSample(resources::TimePoint timestamp, float value) = 0;

  // ProcessSample on each sample in order, under one lock, replacing each value
  // by its filtered value. On the first sample that fails, it and the samples
  // after it are removed, so `samples` holds those filtered before it, and the
  // error is returned.
  virtual Status ProcessSamples(std::vector<resources::Sample>& samples) = 0;

  // Sets the cutoff in Hz; a negative (or NaN or infinite) value fails. The
  // filter's state is kept.
  virtual Status SetCutoffFrequency(float hz) = 0;

  // Forgets the previous samples: the next sample starts the output afresh and
  // may have any timestamp. The cutoff is kept.
  virtual void Reset() = 0;
};

std::unique_ptr<LowPassFilter> NewLowPassFilter();

}  // namespace thraxel::filters
