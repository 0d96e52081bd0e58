#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "resources/monitored_mutex.h"

namespace thraxel::hardware {

// The board's long operations (connecting, flashing, closing a protocol), one
// thread each. Finished threads are joined when the next one starts; joinAll
// waits for all, also for those started while it waits.
class boardTasks {
 public:
  boardTasks() = default;
  ~boardTasks() { joinAll(); }
  boardTasks(const boardTasks&) = delete;
  boardTasks& operator=(const boardTasks&) = delete;

  void start(std::function<void()> task);
  void joinAll();

 private:
  struct running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  MonitoredMutex mutex_;
  std::vector<running> tasks_;
};

}  // namespace thraxel::hardware
