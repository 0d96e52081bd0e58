#include "cli/interrupt.h"

#include <csignal>

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace thraxel::cli {

namespace {

std::atomic<bool> interrupted{false};
// Posted by the signal handler (sem_post is safe there): wakes a waiting
// SleepUnlessInterrupted at once.
sem_t wake;

extern "C" void OnSignal(int /*signal*/) {
  interrupted.store(true);
  sem_post(&wake);
}

}  // namespace

void InstallInterruptHandlers() {
  sem_init(&wake, 0, 0);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return interrupted.load(); }

bool SleepUnlessInterrupted(std::chrono::milliseconds d) {
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  const auto ns = static_cast<long long>(until.tv_nsec) + std::chrono::nanoseconds(d).count();
  until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  while (!Interrupted()) {
    if (sem_timedwait(&wake, &until) == 0) continue;  // woken: look at the flag
    if (errno == ETIMEDOUT) return !Interrupted();
  }
  return false;
}

}  // namespace thraxel::cli
