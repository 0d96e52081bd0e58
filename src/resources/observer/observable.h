#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace thraxel::observer {

// A callback form of a watcher: the callback runs on the shared scheduler
// whenever the watcher has an update pending and its rate allows, exactly when
// a consumer looping over Next would go on (the first time one interval after
// Watch, then no closer than one interval apart; updates that arrive before a
// run are merged into it). At most one run of a subscription is in progress at
// a time. A pending update that no run has consumed 1 s after it arrived is
// warned about with the watcher's late line.
//
// Destroying the subscription unsubscribes.
class Subscription {
 public:
  virtual ~Subscription() = default;

  // Ends the subscription and closes its watcher. When it returns, no run is
  // in progress and none will start; called from inside the callback it does
  // not wait for that run (which then is the last). Idempotent.
  virtual void Unsubscribe() = 0;

  // For delivering callbacks (Watcher::SubscribeDelivering): runs the callback
  // again soon when its last run could not deliver; otherwise nothing.
  virtual void Retry() = 0;
};

// Follows one Observable. Each Next returns once per batch of updates, no more
// often than the watcher's maximum rate. One consumer calls Next; Close may be
// called from any task.
class Watcher {
 public:
  virtual ~Watcher() = default;

  // Blocks until there is an update this watcher has not consumed yet, then
  // consumes it. Returns at once on a closed watcher.
  virtual void Next() = 0;

  // Ends the watch and releases a consumer blocked in Next.
  virtual void Close() = 0;

  // Hands the watcher to a callback instead of a consumer of Next; no task of
  // the caller's then calls Next.
  virtual std::unique_ptr<Subscription> Subscribe(std::function<void()> callback) = 0;

  // Like Subscribe, for a callback that passes the change on and may find
  // nobody to take it: when it returns false the update stays pending (and is
  // warned about as a late one) and the callback runs again after Retry.
  virtual std::unique_ptr<Subscription> SubscribeDelivering(std::function<bool()> deliver) = 0;
};

// Payload-free change notification, embedded by every object that publishes
// changes. Watchers read the owner's state themselves after Next returns.
class Observable {
 public:
  virtual ~Observable() = default;

  // Called by the owner after each change; never blocks on a consumer.
  virtual void Updated() = 0;

  // A new watcher, already marked dirty. maxRate is the largest number of Next
  // returns per second (0 or less: unlimited); alias names it in the log.
  virtual std::shared_ptr<Watcher> Watch(int maxRate, const std::string& alias) = 0;

  // Watch(maxRate, alias) followed by Subscribe(callback).
  std::unique_ptr<Subscription> Subscribe(int maxRate, const std::string& alias, std::function<void()> callback) {
    return Watch(maxRate, alias)->Subscribe(std::move(callback));
  }
};

std::shared_ptr<Observable> NewObservable();

}  // namespace thraxel::observer
