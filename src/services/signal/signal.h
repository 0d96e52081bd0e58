#pragma once

#include <memory>
#include <optional>
#include <string>

#include "resources/observer/observable.h"
#include "resources/one_shot_event.h"
#include "resources/sample.h"
#include "services/signal/listener.h"

namespace thraxel::signal {

// One stream of timestamped measurements: the raw reading of a board input, the
// user-facing value of an input, or the result of a formula.
//
// Write drops samples that are not newer than the latest one, low-pass filters
// them (filtered signals only), keeps the latest sample, appends every sample to
// the listeners' buffers and checks it against the system and user limits. The
// first sample out of range becomes the signal's fuse until the signal service
// reads and clears it. Every operation is safe to call from any task.
class Signal {
 public:
  virtual ~Signal() = default;

  virtual resources::SignalID ID() const = 0;

  // Offers one sample. Ignored on a closed or disabled signal and when the
  // timestamp is not after the latest sample's.
  virtual void Write(resources::TimePoint timestamp, bool active, float value) = 0;

  // The last accepted sample; none before the first one and on a write-only
  // signal.
  virtual std::optional<resources::FilteredSample> Latest() const = 0;

  // A listener receiving every sample accepted from now on; none (with a log
  // line) on a write-only signal.
  virtual std::shared_ptr<Listener> Listen() = 0;

  virtual float UserMin() const = 0;
  virtual float UserMax() const = 0;
  virtual bool HasUserMin() const = 0;
  virtual bool HasUserMax() const = 0;
  // System limits; both 0 means there are none.
  virtual float SystemMin() const = 0;
  virtual float SystemMax() const = 0;
  virtual bool Enabled() const = 0;
  // Samples per second of sample time, measured over the previous second.
  virtual float UpdateRateHz() const = 0;
  virtual bool IsClosed() const = 0;

  // Limit setters notify the signal's watchers. New limits apply from the next
  // accepted sample on.
  virtual void SetUserMin(float min) = 0;
  virtual void SetUserMax(float max) = 0;
  virtual void SetHasUserMin(bool hasMin) = 0;
  virtual void SetHasUserMax(bool hasMax) = 0;
  virtual void SetSystemLimits(float min, float max) = 0;

  // A disabled signal ignores writes; disabling forgets the latest sample and
  // the fuse. The filter keeps its state.
  virtual void SetEnabled(bool enabled) = 0;

  // Closes the signal: later writes are ignored, its tasks end and the service
  // forgets it. A second Close does nothing.
  virtual void Close() = 0;

  // Raised by Close, for tasks that must end with the signal.
  virtual const OneShotEvent& Closed() const = 0;

  // Change notifications: on creation, on every limit change and on close (not
  // on samples).
  virtual std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) = 0;
};

}  // namespace thraxel::signal
