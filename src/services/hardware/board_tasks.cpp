/*
 * Runs each task on its own jthread with a shared done flag. Start joins the threads whose flag is
 * set, and JoinAll repeatedly swaps the list out until it is empty, joining outside the lock.
 */
#include "services/hardware/board_tasks.h"

#include <utility>

namespace thraxel::hardware {

void BoardTasks::Start(std::function<void()> task) {
  // The flag is stored after the task returns, so a set flag means its thread is at its end.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Running> finished;
  MonitoredLock guard(mutex_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back({std::jthread([task = std::move(task), done] {
                      task();
                      done->store(true);
                    }),
                    done});
  guard.Unlock();
  // `finished` joins here, outside the lock; those threads are at their end.
}

void BoardTasks::JoinAll() {
  for (;;) {
    std::vector<Running> all;
    {
      MonitoredLock guard(mutex_);
      // Destroying the swapped-out jthreads joins them outside the lock, so their tasks can call
      // Start meanwhile; the loop then collects those too.
      all.swap(tasks_);
    }
    if (all.empty()) return;
    all.clear();  // joins
  }
}

}  // namespace thraxel::hardware
