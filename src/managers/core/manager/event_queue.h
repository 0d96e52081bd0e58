#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "managers/core/io/board.h"
#include "managers/core/io/events.h"
#include "managers/core/powertrains/powertrain.h"

namespace thraxel::core {

// What the manager's main loop has to pass on, collected from any task without
// waiting: the boards' changes (it is their ChangeSink), powertrain and
// recorder changes, and plain wake-ups for sources the loop drains itself (the
// state's flag, channels with values waiting). A value already pending is not
// queued twice: the loop reads the object's state when it publishes it.
class EventQueue final : public ChangeSink {
 public:
  struct Batch {
    std::vector<BoardPtr> boards;
    std::vector<InputPtr> inputs;
    std::vector<OutputPtr> outputs;
    std::vector<PowertrainPtr> powertrains;
    bool recorderChanged = false;
    bool clearActionSequence = false;
    // SequencesStarted() at the latest clear request.
    uint64_t clearRequestedAtSequence = 0;
  };

  void InputChanged(InputPtr input) override;
  void OutputChanged(OutputPtr output) override;
  void ClearActionSequenceRequested() override;

  void BoardChanged(BoardPtr board);
  void PowertrainChanged(PowertrainPtr powertrain);
  void RecorderChanged();
  void Wake();

  // Counts the action sequences started, so that a clear request that was
  // queued before a sequence started leaves that sequence alone.
  void SequenceStarted() { sequencesStarted_.fetch_add(1); }
  uint64_t SequencesStarted() const { return sequencesStarted_.load(); }

  // Waits until something is pending, then takes all of it. std::nullopt once
  // closed.
  std::optional<Batch> Wait();
  // Wakes the waiter for good and drops whatever is still pending.
  void Close();

 private:
  template <typename T>
  void Queue(std::vector<std::shared_ptr<T>>& list, std::shared_ptr<T> value);
  void Notify();

  std::mutex mutex_;
  std::condition_variable wake_;
  Batch pending_;
  std::unordered_set<const void*> queued_;  // the objects in pending_
  bool woken_ = false;
  bool closed_ = false;
  std::atomic<uint64_t> sequencesStarted_{0};
};

}  // namespace thraxel::core
