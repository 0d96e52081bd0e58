/*
 * Turns the first SIGTERM or SIGINT into a wake-up for threads blocked in WaitForTermination. It
 * uses a semaphore because sem_post may be called from a signal handler.
 */
#include "app/termination.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace thraxel::app {
namespace {

sem_t g_terminated;
std::atomic<int> g_signal{0};

extern "C" void OnTerminationSignal(int signal) {
  int expected = 0;
  // Only the first signal is recorded and posted; later ones change nothing.
  if (g_signal.compare_exchange_strong(expected, signal)) ::sem_post(&g_terminated);
}

}  // namespace

void InstallTerminationHandlers() {
  static bool installed = [] {
    ::sem_init(&g_terminated, 0, 0);
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
  }();
  (void)installed;
}

int WaitForTermination() {
  InstallTerminationHandlers();
  // Waits again when a signal handler interrupts the wait.
  while (::sem_wait(&g_terminated) != 0 && errno == EINTR) {
  }
  ::sem_post(&g_terminated);  // later waiters return at once too
  return g_signal.load();
}

}  // namespace thraxel::app
