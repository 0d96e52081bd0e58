#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <unordered_map>

#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"
#include "services/signal/service.h"

namespace thraxel::signal {

// Sends signals whose settings changed on one unbuffered channel.
//
// Each signal is followed by a subscription of rate 5 with the alias "signal
// <id>": changes of one signal are merged while a report of it is pending, its
// reports are at least kInterval apart, and a change that cannot be reported
// within 1 s because nobody takes the reports is logged, as for any watcher
// ("Update cannot propagate on watcher alias: signal <id>. ..."). No task
// waits for a receiver: a report nobody takes stays pending and is offered
// again as soon as a receiver waits on the channel. A signal is reported once
// more after it closed, and then forgotten.
class ChangeReporter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(200);

  ChangeReporter();
  // Ends every subscription and closes the channel.
  ~ChangeReporter();
  ChangeReporter(const ChangeReporter&) = delete;
  ChangeReporter& operator=(const ChangeReporter&) = delete;

  // Starts following a signal; its first report comes one interval from now.
  void Add(std::shared_ptr<Signal> signal);
  // A followed signal changed; unknown identifiers are ignored.
  void Changed(resources::SignalID id);

  const std::shared_ptr<SignalChannel>& Channel() const { return channel_; }

 private:
  struct Entry {
    std::shared_ptr<observer::Observable> changes;
    std::unique_ptr<observer::Subscription> subscription;
  };

  // One run of a signal's subscription: hands the signal over if a receiver
  // is waiting; false leaves the report pending.
  bool Report(const std::shared_ptr<Signal>& signal);
  // A receiver waits: offer the pending reports again.
  void RetryPending();

  const std::shared_ptr<SignalChannel> channel_ = std::make_shared<SignalChannel>(0);
  MonitoredMutex mutex_;
  std::unordered_map<resources::SignalID, Entry> entries_;
  std::set<resources::SignalID> pending_;  // offered without a receiver
};

}  // namespace thraxel::signal
