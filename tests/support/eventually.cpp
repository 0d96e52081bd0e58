#include "support/eventually.h"

#include <algorithm>
#include <thread>

namespace thraxel::testing {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  // Short pauses first so that a prompt condition is seen at once, then longer
  // ones so that a long wait does not spin.
  std::chrono::microseconds pause{500};
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace thraxel::testing
