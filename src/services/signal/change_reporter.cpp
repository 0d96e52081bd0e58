#include "services/signal/change_reporter.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "resources/log.h"

namespace thraxel::signal {

ChangeReporter::ChangeReporter() {
  thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

ChangeReporter::~ChangeReporter() {
  thread_.request_stop();
  channel_->Close();  // releases a send that nobody takes
  thread_.join();
}

void ChangeReporter::Add(std::shared_ptr<Signal> signal) {
  {
    MonitoredLock guard(mutex_);
    const resources::SignalID id = signal->ID();
    const Clock::time_point now = Clock::now();
    entries_[id] = Entry{std::move(signal), true, now + kInterval, now, false};
    ++generation_;
  }
  wake_.notify_one();
}

void ChangeReporter::Changed(resources::SignalID id) {
  {
    MonitoredLock guard(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.dirty) return;
    it->second.dirty = true;
    it->second.dirtySince = Clock::now();
    it->second.warned = false;
    ++generation_;
  }
  wake_.notify_one();
}

void ChangeReporter::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // The pending signal whose turn comes first.
    const uint64_t seen = generation_;
    Entry* due = nullptr;
    for (auto& [id, entry] : entries_) {
      if (entry.dirty && (!due || entry.next < due->next)) due = &entry;
    }
    if (!due) {
      wake_.wait(lock, stop, [&] { return generation_ != seen; });
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (due->next > now) {
      wake_.wait_until(lock, stop, due->next, [&] { return generation_ != seen; });
      continue;
    }
    due->dirty = false;
    due->next = now + kInterval;
    std::shared_ptr<Signal> signal = due->signal;
    lock.unlock();

    // A signal seen closed before the send is reported for the last time: the
    // receiver reads its state after taking it.
    const bool closed = signal->IsClosed();
    if (!Send(signal, stop)) return;  // the service is going away
    lock.lock();
    if (closed) entries_.erase(signal->ID());
  }
}

bool ChangeReporter::Send(const std::shared_ptr<Signal>& signal, const std::stop_token& stop) {
  while (!channel_->SendFor(signal, std::chrono::milliseconds(100))) {
    if (channel_->Closed() || stop.stop_requested()) return false;
    WarnAboutStuckChanges();
  }
  return true;
}

void ChangeReporter::WarnAboutStuckChanges() {
  std::vector<resources::SignalID> stuck;
  {
    MonitoredLock guard(mutex_);
    const Clock::time_point now = Clock::now();
    for (auto& [id, entry] : entries_) {
      if (entry.dirty && !entry.warned && now - entry.dirtySince >= std::chrono::seconds(1)) {
        entry.warned = true;
        stuck.push_back(id);
      }
    }
  }
  for (resources::SignalID id : stuck) {
    LOG("Update cannot propagate on watcher alias: signal {}. Close the watch or continue calling Next()", id);
  }
}

}  // namespace thraxel::signal
