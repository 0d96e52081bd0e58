/*
 * Keeps the watchers made by Watch and notifies each one on Updated.
 */
#include "resources/observer/observable_impl.h"

#include <utility>

namespace thraxel::observer {

namespace detail {

void ObservableImpl::Updated() {
  MonitoredLock guard(mutex_);
  // Notify returns false only for a closed watcher, so closed watchers leave the list here.
  std::erase_if(watchers_, [](const std::shared_ptr<WatcherImpl>& watcher) { return !watcher->Notify(); });
}

std::shared_ptr<Watcher> ObservableImpl::Watch(int maxRate, const std::string& alias) {
  std::shared_ptr<WatcherImpl> watcher = WatcherImpl::Create(maxRate, alias);
  // The handle is built before taking the lock, and consumers own only handles.
  auto handle = std::make_shared<WatcherHandle>(watcher);
  MonitoredLock guard(mutex_);
  watchers_.push_back(std::move(watcher));
  return handle;
}

std::size_t ObservableImpl::WatcherCount() {
  MonitoredLock guard(mutex_);
  return watchers_.size();
}

}  // namespace detail

std::shared_ptr<Observable> NewObservable() { return std::make_shared<detail::ObservableImpl>(); }

}  // namespace thraxel::observer
