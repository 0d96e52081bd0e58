#pragma once

#include <cstddef>
#include <vector>

#include "resources/monitored_mutex.h"
#include "resources/sample.h"

namespace thraxel::apis::v1 {

// The groups a WatchSamples stream has gathered since the client last asked.
// Bounded: before a group is added to a buffer that holds more than kMaxGroups,
// only the groups at even positions (the 2nd, 4th, ... counted from 1) are
// kept, so it never holds more than kMaxGroups + 1 groups and a client that
// asks rarely gets a thinned series over the whole time instead of losing the
// newest data. Safe from any task.
class SampleBuffer {
 public:
  static constexpr std::size_t kMaxGroups = 50;

  // Thins (logging "WatchSamples buffer got too big, discarding half") when
  // needed, then appends.
  void Add(resources::FilteredSampleGroup group);

  // Everything gathered, oldest first; the buffer is empty afterwards.
  std::vector<resources::FilteredSampleGroup> TakeAll();

 private:
  MonitoredMutex mutex_;
  std::vector<resources::FilteredSampleGroup> groups_;
};

}  // namespace thraxel::apis::v1
