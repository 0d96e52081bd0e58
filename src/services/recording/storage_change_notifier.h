#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "resources/channel.h"
#include "resources/monitored_mutex.h"

namespace thraxel::recording {

// One "the descriptor changed" notification; it carries nothing else.
struct StorageChange {};

// The change signal of a storage. Each raise is handed to the single listener
// of Changes(); a raise not taken within one second of being made is dropped
// with the log line "<path>: dropped storage change update". Raise never
// waits: the hand-overs happen on a thread of the notifier's own, started at
// the first raise.
class StorageChangeNotifier {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kOfferTime{1};

  StorageChangeNotifier();
  // Closes Changes() (a listener then sees the end of the stream) and stops the
  // thread.
  ~StorageChangeNotifier();
  StorageChangeNotifier(const StorageChangeNotifier&) = delete;
  StorageChangeNotifier& operator=(const StorageChangeNotifier&) = delete;

  // The listener's end: a hand-over channel (capacity 0).
  std::shared_ptr<Channel<StorageChange>> Changes() const { return changes_; }

  // Queues `count` notifications; `path` names the storage in the drop line.
  void Raise(std::size_t count, const std::string& path);

 private:
  struct Pending {
    Clock::time_point deadline;
    std::string path;
  };

  void Run(std::stop_token stop);

  const std::shared_ptr<Channel<StorageChange>> changes_;
  MonitoredMutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Pending> pending_;
  std::jthread thread_;
};

}  // namespace thraxel::recording
