#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.pb.h"
#include "resources/error.h"
#include "resources/sample.h"
#include "services/recording/segment.h"

namespace thraxel::recording {

// A stored test, as the rest of the Core lists and reads it.
class StoredTest {
 public:
  virtual ~StoredTest() = default;

  virtual std::string Uuid() const = 0;
  // The test's folder.
  virtual std::string Path() const = 0;
  virtual std::string Title() const = 0;
  // At most 100 bytes; saved at once.
  virtual Status SetTitle(const std::string& title) = 0;
  // File format version (1 for every test this system writes).
  virtual int32_t Version() const = 0;
  // A copy of the system snapshot stored with the test.
  virtual ::benchmark::System Snapshot() const = 0;
  // The earlier of the first manual sample's time and the first segment's
  // start; kZeroTimePoint when the test has neither.
  virtual resources::TimePoint StartTime() const = 0;
  // The later of the last manual sample's time and the last segment's end;
  // kZeroTimePoint when the test has neither.
  virtual resources::TimePoint EndTime() const = 0;
  virtual int ManualSamplesCount() const = 0;
  // One group per manual sample, in the order taken.
  virtual Result<std::vector<resources::SampleGroup>> LoadManualSamples() const = 0;
  // The closed continuous segments, in the order recorded.
  virtual std::vector<std::shared_ptr<const Segment>> ContinuousSegments() const = 0;
};

}  // namespace thraxel::recording
