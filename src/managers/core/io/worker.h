#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace thraxel::core {

// Runs, one after the other, the work of the core boards that may wait for a
// file or a board: creating and closing inputs and outputs (which restore and
// save their settings and configure the board), the output followers (which
// may send a restored cutoff to the board) and the reports of changes. The
// followers' subscriptions only queue their step here, so no scheduler thread
// ever waits for a save, a board or a slow consumer.
//
// One thread for every core board of the process, blocked on its queue while
// there is nothing to do.
class Worker {
 public:
  static Worker& Shared();

  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post(std::function<void()> job);

  // Waits until every job posted before the call has run. Not on the worker.
  void Fence();

  // True on the worker's own thread.
  bool OnWorker() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace thraxel::core
