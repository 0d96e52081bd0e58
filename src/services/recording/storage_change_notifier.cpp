/*
 * Queues each raise with its own one-second deadline and hands the raises one at a time, from a
 * worker thread started by the first raise, to the listener of a zero-capacity channel. The
 * destructor closes the channel before stopping that thread, so a hand-over that is blocked ends
 * at once.
 */
#include "services/recording/storage_change_notifier.h"

#include "resources/log.h"

namespace thraxel::recording {

StorageChangeNotifier::StorageChangeNotifier() : changes_(std::make_shared<Channel<StorageChange>>(0)) {}

StorageChangeNotifier::~StorageChangeNotifier() {
  changes_->Close();  // ends a hand-over in progress at once
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void StorageChangeNotifier::Raise(std::size_t count, const std::string& path) {
  if (count == 0) return;
  // The deadline is fixed when the raise is made, so time a notification spends queued behind
  // earlier ones counts against its second.
  const Clock::time_point deadline = Clock::now() + kOfferTime;
  MonitoredLock guard(mutex_);
  for (std::size_t i = 0; i < count; ++i) pending_.push_back({deadline, path});
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  }
  wake_.notify_one();
}

void StorageChangeNotifier::Run(std::stop_token stop) {
  for (;;) {
    Pending next;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    const Clock::duration left = next.deadline - Clock::now();
    // A deadline that has already passed skips SendFor and counts as not taken.
    const bool taken = left > Clock::duration::zero() && changes_->SendFor(StorageChange{}, left);
    if (!taken) {
      // A send that fails on a closed channel means the notifier is being destroyed, so the thread
      // exits without logging a drop.
      if (changes_->Closed()) return;
      LOG("{}: dropped storage change update", next.path);
    }
  }
}

}  // namespace thraxel::recording
