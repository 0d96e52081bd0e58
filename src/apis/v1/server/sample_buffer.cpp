/*
 * Guards a vector of sample groups with a mutex. Add thins the vector and then appends to it.
 * TakeAll hands everything over and leaves the vector empty.
 */
#include "apis/v1/server/sample_buffer.h"

#include <utility>

#include "resources/log.h"

namespace thraxel::apis::v1 {

void SampleBuffer::Add(resources::FilteredSampleGroup group) {
  bool thinned = false;
  {
    MonitoredLock lock(mutex_);
    // Example: at 51 groups, indices 1, 3, …, 49 are kept, which is 25 groups. The new group then
    // makes 26.
    if (groups_.size() > kMaxGroups) {
      std::vector<resources::FilteredSampleGroup> kept;
      kept.reserve(groups_.size() / 2 + 1);
      for (std::size_t i = 1; i < groups_.size(); i += 2) kept.push_back(std::move(groups_[i]));
      groups_ = std::move(kept);
      thinned = true;
    }
    groups_.push_back(std::move(group));
  }
  // The log line is written after the lock is released, so logging never holds up TakeAll.
  if (thinned) LOG("WatchSamples buffer got too big, discarding half");
}

std::vector<resources::FilteredSampleGroup> SampleBuffer::TakeAll() {
  MonitoredLock lock(mutex_);
  return std::exchange(groups_, {});
}

}  // namespace thraxel::apis::v1
