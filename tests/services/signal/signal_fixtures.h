// What the signal tests share: a fixed start for sample times and a reader
// that collects a listener's samples.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "resources/sample.h"
#include "resources/time_point.h"
#include "services/signal/listener.h"
#include "support/eventually.h"

namespace thraxel::signal::fixtures {

inline const resources::TimePoint kStart = resources::TimePoint(std::chrono::seconds(1700000000));

// Reads `listener` every 10 ms until `count` samples arrived (or the hang limit passed).
inline std::vector<resources::FilteredSample> ReadAtLeast(Listener& listener, std::size_t count) {
  std::vector<resources::FilteredSample> all;
  const auto deadline = std::chrono::steady_clock::now() + thraxel::testing::kHangLimit;
  while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto batch = listener.Read();
    all.insert(all.end(), batch.begin(), batch.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return all;
}

}  // namespace thraxel::signal::fixtures
