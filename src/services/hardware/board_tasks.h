#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "resources/monitored_mutex.h"

namespace thraxel::hardware {

// The board's long operations (connecting, flashing, closing a protocol), one
// thread each. Finished threads are joined when the next one starts; JoinAll
// waits for all, also for those started while it waits.
class BoardTasks {
 public:
  BoardTasks() = default;
  ~BoardTasks() { JoinAll(); }
  BoardTasks(const BoardTasks&) = delete;
  BoardTasks& operator=(const BoardTasks&) = delete;

  void Start(std::function<void()> task);
  void JoinAll();

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  MonitoredMutex mutex_;
  std::vector<Running> tasks_;
};

}  // namespace thraxel::hardware
