#pragma once

#include <vector>

#include "resources/sample.h"

namespace thraxel::signal {

// A buffer between a signal (or the signal service) and one reader. The writer
// only appends; the reader takes whole batches at its own pace. Dropping the
// last reference to a listener closes it.
class Listener {
 public:
  virtual ~Listener() = default;

  // Every sample buffered since the previous Read, oldest first.
  virtual std::vector<resources::FilteredSample> Read() = 0;

  // Stops the listener: the buffer is discarded and later samples are ignored.
  virtual void Close() = 0;
};

}  // namespace thraxel::signal
