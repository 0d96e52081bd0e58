#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace thraxel::core {

// Runs posted jobs one after the other on a thread of its own, for work that
// waits for a board or a file and so may not run on the shared scheduler.
// Post never waits. The destructor runs the jobs already posted, then ends.
class SerialWorker {
 public:
  explicit SerialWorker(std::string name);
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void Post(std::function<void()> job);

 private:
  void Run();

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything it reads exists
};

}  // namespace thraxel::core
