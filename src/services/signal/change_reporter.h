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
// reports are at least kInterval apart. One task serves every signal, so a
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
    Clock::time_point next;
  };

  void Run(std::stop_token stop);

  const std::shared_ptr<SignalChannel> channel_ = std::make_shared<SignalChannel>(0);
  MonitoredMutex mutex_;
  std::condition_variable_any wake_;
  std::unordered_map<resources::SignalID, Entry> entries_;
  uint64_t generation_ = 0;  // counts Add and Changed, to wake the task
  std::jthread thread_;
};

}  // namespace thraxel::signal
