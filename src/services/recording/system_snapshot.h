#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.pb.h"
#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"

namespace thraxel::recording {

// The live description of the system (boards, inputs, outputs, powertrains,
// transformations and the core's flags) that is stored with every committed
// test. The core keeps it up to date through the setters; each setter that
// really changes something raises the change notification, which the test
// recorder follows to save a running test before the configuration it was
// recorded with is gone.
//
// Entries are never removed: a closed input or output keeps its `closed` flag,
// a vanished board its last state. Messages are compared field by field as
// Protocol Buffers messages (a NaN never equals anything, so it always counts
// as a change).
class System {
 public:
  virtual ~System() = default;

  // Keyed by `path`: an equal entry changes nothing; a different one is
  // replaced in place; a new one is appended.
  virtual void SetBoard(const ::benchmark::Board& board) = 0;
  // Keyed by `id`, as SetBoard.
  virtual void SetInput(const ::benchmark::Input& input) = 0;
  // Keyed by `id`, as SetBoard.
  virtual void SetOutput(const ::benchmark::Output& output) = 0;
  // Keyed by `id`, as SetBoard.
  virtual void SetPowertrain(const ::benchmark::Powertrain& powertrain) = 0;
  // Replaces the whole list when its length or any element differs.
  virtual void SetTransformations(const std::vector<::benchmark::Transformation>& transformations) = 0;
  virtual void SetDebug(bool debug) = 0;
  virtual void SetDeveloper(bool developer) = 0;
  // The low-pass filter cutoff in hertz.
  virtual void SetLowPassFilter(float cutoffHz) = 0;

  // A deep copy of the description, with `timestamp` set to now.
  virtual ::benchmark::System Snapshot() const = 0;

  // The number of changes so far; each raised one notification.
  virtual uint64_t ChangeCount() const = 0;

  // A watch on the change notification: Next returns after one or more
  // changes (they are coalesced), as often as they come when maxRate is 0.
  virtual std::shared_ptr<observer::Watcher> WatchChanges(int maxRate, const std::string& alias) = 0;
};

// A snapshot object holding an empty description.
std::shared_ptr<System> NewSystem();

}  // namespace thraxel::recording
