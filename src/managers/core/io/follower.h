#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "managers/core/io/worker.h"
#include "resources/observer/observable.h"

namespace thraxel::core {

// Follows a watcher without a thread of its own: a subscription queues `step`
// on the worker after each batch of changes (at most one step queued at a
// time; changes that arrive before it runs are handled by it). The follower
// ends when `step` returns false or on Stop.
class Follower : public std::enable_shared_from_this<Follower> {
 public:
  static std::shared_ptr<Follower> Start(std::shared_ptr<observer::Watcher> watcher, std::function<bool()> step,
                                         Worker& worker = Worker::Shared());

  Follower(std::function<bool()> step, Worker& worker) : step_(std::move(step)), worker_(worker) {}

  // Ends the follower; a step already running finishes. Must not be called
  // from inside the step (the step returns false instead).
  void Stop();
  bool Ended() const { return ended_.load(); }

 private:
  void Queue();
  void RunStep();

  const std::function<bool()> step_;
  Worker& worker_;
  std::atomic<bool> queued_{false};
  std::atomic<bool> ended_{false};
  std::mutex mutex_;  // guards subscription_
  std::unique_ptr<observer::Subscription> subscription_;
};

}  // namespace thraxel::core
