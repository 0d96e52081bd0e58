#pragma once

#include "resources/sample.h"

namespace thraxel::signal {

// A signal's fuse: the first sample that left the signal's limits since the
// fuse was last read, with the limits as they were at that moment. Immutable.
class Fuse {
 public:
  Fuse(const resources::FilteredSample& sample, float userMin, float userMax, float systemMin, float systemMax)
      : sample_(sample), userMin_(userMin), userMax_(userMax), systemMin_(systemMin), systemMax_(systemMax) {}

  // The sample that was out of range; its Value() is the unfiltered value.
  const resources::Sample& Sample() const { return sample_.Sample(); }
  const resources::FilteredSample& FilteredSample() const { return sample_; }
  // The user limits, recorded whether or not they were in force.
  float UserMin() const { return userMin_; }
  float UserMax() const { return userMax_; }
  float SystemMin() const { return systemMin_; }
  float SystemMax() const { return systemMax_; }

  bool operator==(const Fuse&) const = default;

 private:
  resources::FilteredSample sample_;
  float userMin_;
  float userMax_;
  float systemMin_;
  float systemMax_;
};

}  // namespace thraxel::signal
