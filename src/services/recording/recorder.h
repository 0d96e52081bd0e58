#pragma once

#include <memory>
#include <string>
#include <vector>

#include "resources/error.h"
#include "resources/observer/observable.h"
#include "resources/sample.h"
#include "services/recording/segment.h"

namespace thraxel::recording {

// The test recorder: assembles the test being recorded in the working folder
// (benchmarks/temp) from the sample stream, and turns it into a stored test
// on commit.
//
// Manual samples are taken at requested moments: the latest filtered value of
// every signal. While continuous recording is on, every incoming sample goes
// into the open segment of the test. Safe to call from any thread; one lock
// serialises the operations.
class Recorder {
 public:
  virtual ~Recorder() = default;

  // The working test's title.
  virtual std::string Title() const = 0;
  // At most 100 bytes; saved at once.
  virtual Status SetTitle(const std::string& title) = 0;
  virtual int ManualSamplesCount() const = 0;
  virtual bool IsContinuouslyRecording() const = 0;
  // The open continuous segment, or nullptr.
  virtual std::shared_ptr<const ::thraxel::recording::Segment> Segment() const = 0;
  // The closed segments of the working test, in order.
  virtual std::vector<std::shared_ptr<const ::thraxel::recording::Segment>> ContinuousSegments() const = 0;
  // Continuous recording off, no manual sample and no closed segment.
  virtual bool Empty() const = 0;

  // Requests a manual sample now.
  virtual Status TakeSample() = 0;
  // Queues manual-sample moments, each at least 100 ms after the one queued
  // before it. Each is taken with the first sample batch after it has passed;
  // when several have passed, one sample is taken, stamped with the latest.
  // Refused when no sample has arrived yet or the newest is older than 10 s.
  virtual Status TakeSamplesSequence(const std::vector<resources::TimePoint>& times) = 0;
  // Forgets the queued moments.
  virtual void ClearSamplesSequence() = 0;

  // Switching on opens a segment starting with one sample per known signal at
  // the moment of the switch; switching off ends it with one at that moment for
  // every signal whose latest sample is older, and closes it.
  virtual Status SetContinuousRecording(bool on) = 0;

  // Stores the working test with the system snapshot under
  // benchmarks/<uuid>, hands it to the test service and starts a new, empty
  // one. Returns the stored test's UUID.
  virtual Result<std::string> Commit() = 0;
  // Discards the working test and starts a new, empty one. Continuous
  // recording is switched off; queued moments are kept.
  virtual Status Clear() = 0;

  // A watch (no rate limit, "clearedBuilder") that wakes after each clear.
  virtual std::shared_ptr<observer::Watcher> Cleared() = 0;
};

}  // namespace thraxel::recording
