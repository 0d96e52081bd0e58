/*
 * Collects changes from any thread into one pending batch that the manager's loop takes whole with
 * Wait. Every producer sets woken_ under the mutex before notifying, so a wake-up that comes while
 * the waiter is busy is not lost. queued_ holds the raw pointers of the objects in the batch, so
 * each object enters a batch at most once, and Wait and Close empty it.
 */
#include "managers/core/manager/event_queue.h"

#include <utility>

namespace thraxel::core {

template <typename T>
void EventQueue::Queue(std::vector<std::shared_ptr<T>>& list, std::shared_ptr<T> value) {
  // A null value is ignored, as is any value after Close, and an object already pending is not
  // added again.
  if (!value) return;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !queued_.insert(value.get()).second) return;
    list.push_back(std::move(value));
    woken_ = true;
  }
  wake_.notify_one();
}

void EventQueue::InputChanged(InputPtr input) { Queue(pending_.inputs, std::move(input)); }
void EventQueue::OutputChanged(OutputPtr output) { Queue(pending_.outputs, std::move(output)); }
void EventQueue::BoardChanged(BoardPtr board) { Queue(pending_.boards, std::move(board)); }
void EventQueue::PowertrainChanged(PowertrainPtr powertrain) { Queue(pending_.powertrains, std::move(powertrain)); }

void EventQueue::ClearActionSequenceRequested() {
  {
    std::lock_guard lock(mutex_);
    pending_.clearActionSequence = true;
    // Records how many sequences had started when the clear was requested, so the loop clears only
    // those.
    pending_.clearRequestedAtSequence = sequencesStarted_.load();
    woken_ = true;
  }
  wake_.notify_one();
}

void EventQueue::RecorderChanged() {
  {
    std::lock_guard lock(mutex_);
    pending_.recorderChanged = true;
    woken_ = true;
  }
  wake_.notify_one();
}

void EventQueue::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_one();
}

std::optional<EventQueue::Batch> EventQueue::Wait() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return woken_ || closed_; });
  if (closed_) return std::nullopt;
  woken_ = false;
  // Emptied along with the batch, so each object can be queued again for the next one.
  queued_.clear();
  return std::exchange(pending_, Batch{});
}

void EventQueue::Close() {
  Batch dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Nobody takes these any more, and a board waiting here holds its
    // collaborators, which hold this queue: let them go.
    dropped = std::exchange(pending_, Batch{});
    // dropped is destroyed only when the function returns, so the pending objects are released
    // after the lock is freed and after the waiter is woken.
    queued_.clear();
  }
  wake_.notify_all();
}

}  // namespace thraxel::core
