#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"
#include "resources/observer/watcher_impl.h"

namespace thraxel::observer::detail {

// The one Observable implementation: the watchers in order of creation.
class ObservableImpl final : public Observable {
 public:
  void Updated() override;
  std::shared_ptr<Watcher> Watch(int maxRate, const std::string& alias) override;

  // Watchers still in the list (closed ones leave it at the next Updated).
  std::size_t WatcherCount();

 private:
  MonitoredMutex mutex_;
  // The consumers hold WatcherHandles; dropping the last one closes the watcher.
  std::vector<std::shared_ptr<WatcherImpl>> watchers_;
};

}  // namespace thraxel::observer::detail
