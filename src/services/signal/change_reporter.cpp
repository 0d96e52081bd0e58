#include "services/signal/change_reporter.h"

#include <string>
#include <utility>
#include <vector>

namespace thraxel::signal {

namespace {
constexpr int kReportsPerSecond = 5;  // one per kInterval
}  // namespace

ChangeReporter::ChangeReporter() {
  channel_->OnReceiverWaiting([this] { RetryPending(); });
}

ChangeReporter::~ChangeReporter() {
  channel_->OnReceiverWaiting(nullptr);
  std::unordered_map<resources::SignalID, Entry> entries;
  {
    MonitoredLock guard(mutex_);
    entries = std::move(entries_);
    entries_.clear();
  }
  entries.clear();  // waits for a report in progress
  channel_->Close();
}

void ChangeReporter::Add(std::shared_ptr<Signal> signal) {
  const resources::SignalID id = signal->ID();
  auto changes = observer::NewObservable();
  auto watcher = changes->Watch(kReportsPerSecond, "signal " + std::to_string(id));
  MonitoredLock guard(mutex_);
  Entry& entry = entries_[id];
  entry.changes = std::move(changes);
  entry.subscription = watcher->SubscribeDelivering([this, signal = std::move(signal)] { return Report(signal); });
}

void ChangeReporter::Changed(resources::SignalID id) {
  std::shared_ptr<observer::Observable> changes;
  {
    MonitoredLock guard(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    changes = it->second.changes;
  }
  changes->Updated();
}

bool ChangeReporter::Report(const std::shared_ptr<Signal>& signal) {
  const resources::SignalID id = signal->ID();
  // A signal seen closed before the send is reported for the last time: the
  // receiver reads its state after taking it.
  const bool closed = signal->IsClosed();
  {
    // Marked before the offer: a receiver that comes after a failed offer
    // finds the mark and has the report offered again.
    MonitoredLock guard(mutex_);
    pending_.insert(id);
  }
  const bool taken = channel_->TrySend(signal);
  std::unique_ptr<observer::Subscription> ended;
  {
    MonitoredLock guard(mutex_);
    if (taken) pending_.erase(id);
    if (taken && closed) {
      auto it = entries_.find(id);
      if (it != entries_.end()) {
        ended = std::move(it->second.subscription);
        entries_.erase(it);
      }
    }
  }
  // `ended` goes from inside its own run: it does not wait for it.
  return taken;
}

void ChangeReporter::RetryPending() {
  MonitoredLock guard(mutex_);
  for (resources::SignalID id : pending_) {
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.subscription) it->second.subscription->Retry();
  }
}

}  // namespace thraxel::signal
