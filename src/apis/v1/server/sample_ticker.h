#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "resources/sample.h"

namespace thraxel::apis::v1 {

// One running periodic job.
class TickerRun {
 public:
  virtual ~TickerRun() = default;
  // When it returns the job is not running and never runs again. Idempotent.
  virtual void Stop() = 0;
};

// Where the sampling of a WatchSamples stream gets its pace and its time: the
// shared scheduler in the server, a hand-driven ticker in tests.
class SampleTicker {
 public:
  virtual ~SampleTicker() = default;
  // Calls `tick` with the tick's time every `period`, the first time one period
  // from now, until the run is stopped or destroyed. `tick` runs on a shared
  // thread: it must be short and must not block.
  virtual std::unique_ptr<TickerRun> Every(std::chrono::nanoseconds period,
                                           std::function<void(resources::TimePoint)> tick) = 0;
};

// Ticks on the shared scheduler, stamped with the system clock.
std::shared_ptr<SampleTicker> SchedulerSampleTicker();

}  // namespace thraxel::apis::v1
