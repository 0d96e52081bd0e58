#pragma once

#include <functional>
#include <memory>

#include "resources/sample.h"

namespace thraxel::protocol {

// The sink for the samples of one input, supplied by the signal layer.
//
// A protocol calls Write from its own receiving task, possibly while holding
// the protocol's lock: Write must return quickly and must never call back into
// the protocol.
class InputStream {
 public:
  virtual ~InputStream() = default;

  // One sample: its wall-clock time, its active flag and its value.
  virtual void Write(resources::TimePoint time, bool active, float value) = 0;
};

// A sink that calls `write` for every sample.
std::shared_ptr<InputStream> NewInputStreamFunc(std::function<void(resources::TimePoint, bool, float)> write);

}  // namespace thraxel::protocol
