#pragma once

#include "resources/sample.h"

namespace thraxel::signal {

// A signal's fuse: the first sample that left the signal's limits since the
// fuse was last read, with the limits as they were at that moment. Immutable.
class Fuse {
 public:
  Fuse(const resources::FilteredSample& sample, float userMin, float userMax, float systemMin, float systemMax)
      : sample_(sample), user_min_(userMin), user_max_(userMax), system_min_(systemMin), system_max_(systemMax) {}

  // The sample that was out of range; its Value() is the unfiltered value.
  const resources::Sample& Sample() const { return sample_.Sample(); }
  const resources::FilteredSample& FilteredSample() const { return sample_; }
  // The user limits, recorded whether or not they were in force.
  float UserMin() const { return user_min_; }
  float UserMax() const { return user_max_; }
  float SystemMin() const { return system_min_; }
  float SystemMax() const { return system_max_; }

  bool operator==(const Fuse&) const = default;

 private:
  resources::FilteredSample sample_;
  float user_min_;
  float user_max_;
  float system_min_;
  float system_max_;
};

}  // namespace thraxel::signal
