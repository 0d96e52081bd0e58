#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "resources/channel.h"
#include "resources/error.h"
#include "resources/observer/observable.h"
#include "resources/sample.h"
#include "services/signal/fuse.h"
#include "services/signal/listener.h"
#include "services/signal/signal.h"

namespace thraxel::signal {

inline constexpr std::string_view kSignalDoesNotExistMessage = "requested signal does not exist";
inline constexpr std::string_view kCutoffRangeMessage =
    "the low pass filter cutoff frequency must be between 0.1 or 10 Hz";

using SignalChannel = Channel<std::shared_ptr<Signal>>;

// Owns every signal of the process: hands out identifiers (1, 2, 3, ... never
// reused), finds and lists signals, collects their fuses, forwards every sample
// of every readable signal to service-wide listeners (100 batches a second per
// signal at most), reports signals whose settings changed, and holds the cutoff
// frequency that every filtered signal shares. Safe to call from any task.
class Service {
 public:
  virtual ~Service() = default;

  // A new open, enabled signal. A write-only signal has no filter, no listeners,
  // no latest sample and no update rate, but its samples are range-checked.
  virtual std::shared_ptr<signal::Signal> NewSignal(bool writeOnly, bool withFilter) = 0;

  // The open signal with that identifier, or "requested signal does not exist".
  virtual Result<std::shared_ptr<signal::Signal>> Signal(resources::SignalID sid) const = 0;

  // Every open signal, in no fixed order.
  virtual std::vector<std::shared_ptr<signal::Signal>> Signals() const = 0;

  // The latest sample of every open signal that has one, in no fixed order.
  virtual std::vector<resources::FilteredSample> LatestSamples() const = 0;

  // The fuses of all open signals, each cleared when taken; empty when none is set.
  virtual std::vector<Fuse> ReadAndClearFuses() = 0;
  // Every open signal whose latest sample is outside its limits now, as a fuse
  // holding that sample; fuses are left as they are. Samples arrive in bursts,
  // so a poll can find no new fuse while a signal is still out of range: this
  // is what tells the two apart.
  virtual std::vector<Fuse> OutOfRangeNow() const { return {}; }
  // Notified each time a fuse trips (a sample leaves its signal's limits while
  // its fuse is clear), so that a cutoff check need not wait for its next poll.
  // Null from a service that does not report trips.
  virtual std::shared_ptr<observer::Watcher> WatchFuses(int maxRate, const std::string& alias) {
    (void)maxRate;
    (void)alias;
    return nullptr;
  }

  // A listener receiving the samples of every signal that is not write-only,
  // each signal's samples in time order.
  virtual std::shared_ptr<Listener> Listen() = 0;

  // Receives a signal each time its settings change (at most 5 times a second
  // per signal), once after its creation and once after it closed. Sends wait
  // until taken: keep receiving.
  virtual std::shared_ptr<SignalChannel> WatchSignals() = 0;

  // Sets the cutoff of every filtered signal, now and later: 0 (no filtering)
  // or 0.1 to 10 Hz.
  virtual Status SetLowPassFilterCutoffFrequency(float cutoff) = 0;
  virtual float LowPassFilterCutoffFrequency() const = 0;
};

// Writes "Initializing signal service" and starts the service's tasks.
std::shared_ptr<Service> NewService();

}  // namespace thraxel::signal
