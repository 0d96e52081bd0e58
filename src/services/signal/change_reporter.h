#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "resources/monitored_mutex.h"
#include "services/signal/service.h"

namespace thraxel::signal {

// Sends signals whose settings changed on one unbuffered channel.
//
// Changes of one signal are merged while a report of it is pending, and its
// reports are at least kInterval apart. A change that cannot be reported
// within 1 s because nobody takes the reports is logged, as for any watcher
// ("Update cannot propagate on watcher alias: signal <id>. ..."). One task serves every signal, so a
// process with hundreds of signals does not need a task per signal. A signal
// is reported once more after it closed, and then forgotten.
class ChangeReporter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(200);

  ChangeReporter();
  // Stops the task and closes the channel.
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
    std::shared_ptr<Signal> signal;
    bool dirty = true;
    Clock::time_point next;        // earliest time of the next report
    Clock::time_point dirtySince;  // when the pending change came
    bool warned = false;           // the pending change was reported as stuck
  };

  void Run(std::stop_token stop);
  // Hands `signal` over, waiting as long as it takes; false when stopping.
  bool Send(const std::shared_ptr<Signal>& signal, const std::stop_token& stop);
  // Logs, once per pending change, the signals whose change has waited 1 s or
  // more because the receiver does not take reports.
  void WarnAboutStuckChanges();

  const std::shared_ptr<SignalChannel> channel_ = std::make_shared<SignalChannel>(0);
  MonitoredMutex mutex_;
  std::condition_variable_any wake_;
  std::unordered_map<resources::SignalID, Entry> entries_;
  uint64_t generation_ = 0;  // counts Add and Changed, to wake the task
  std::jthread thread_;
};

}  // namespace thraxel::signal
