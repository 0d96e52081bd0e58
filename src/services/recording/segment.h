#pragma once

#include <cstdint>
#include <memory>

#include "resources/sample.h"

namespace benchmark {
class ContinuousSegment;
}

namespace thraxel::recording {

// Read-only view of one continuous recording of a test, taken when it is asked
// for.
class Segment {
 public:
  virtual ~Segment() = default;

  // Time of the first sample written in the segment (the Unix epoch if none).
  virtual resources::TimePoint From() const = 0;
  // Latest sample time written in the segment, over all signals (the Unix
  // epoch if none).
  virtual resources::TimePoint To() const = 0;
  // Samples in the segment's listed (closed) sample files.
  virtual uint64_t SamplesCount() const = 0;
};

std::shared_ptr<const Segment> NewSegmentView(const ::benchmark::ContinuousSegment& segment);

}  // namespace thraxel::recording
