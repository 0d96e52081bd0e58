/*
 * Runs a step function on a worker each time a watcher reports changes, collapsing a burst of
 * changes into one queued step. It unsubscribes once the step returns false or Stop is called. The
 * subscription callback holds only a weak pointer, so a destroyed follower simply stops being
 * queued.
 */
#include "managers/core/io/follower.h"

#include <utility>

namespace thraxel::core {

std::shared_ptr<Follower> Follower::Start(std::shared_ptr<observer::Watcher> watcher, std::function<bool()> step,
                                          Worker& worker) {
  auto follower = std::make_shared<Follower>(std::move(step), worker);
  std::weak_ptr<Follower> weak = follower;
  auto subscription = watcher->Subscribe([weak] {
    if (auto f = weak.lock()) f->Queue();
  });
  {
    std::lock_guard lock(follower->mutex_);
    follower->subscription_ = std::move(subscription);
  }
  // A first step may have ended the follower before the subscription was stored.
  if (follower->Ended()) follower->Stop();
  return follower;
}

void Follower::Queue() {
  // exchange returns the old flag: only the call that turns queued_ from false to true posts a
  // step. Later calls return until RunStep clears it.
  if (ended_.load() || queued_.exchange(true)) return;
  worker_.Post([self = shared_from_this()] { self->RunStep(); });
}

void Follower::RunStep() {
  // Cleared before the step runs, so a change arriving during the step queues one more run instead
  // of being missed.
  queued_.store(false);
  if (ended_.load()) return;
  if (!step_()) Stop();
}

void Follower::Stop() {
  ended_.store(true);
  std::unique_ptr<observer::Subscription> subscription;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and unsubscribed outside it. A second Stop finds it null and does
    // nothing.
    subscription = std::move(subscription_);
  }
  if (subscription) subscription->Unsubscribe();
}

}  // namespace thraxel::core
