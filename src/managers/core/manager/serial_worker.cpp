/*
 * Runs posted jobs one at a time in posting order on its own thread: Post queues a job and wakes
 * the thread, Run takes one job and runs it. The destructor sets stopping_, then joins once the
 * queue is empty.
 */
#include "managers/core/manager/serial_worker.h"

#include <utility>

namespace thraxel::core {

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)), thread_([this] { Run(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SerialWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SerialWorker::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked so Post, even from inside the job, does not block.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace thraxel::core
