#pragma once

#include <memory>
#include <string>

namespace thraxel::observer {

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
};

std::shared_ptr<Observable> NewObservable();

}  // namespace thraxel::observer
