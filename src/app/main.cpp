#include <csignal>

#include "app/build_info.h"
#include "resources/log.h"

int main() {
  LOG("*** Thraxel Core v{} ***", thraxel::app::Version());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
