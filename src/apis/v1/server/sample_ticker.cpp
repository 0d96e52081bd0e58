/*
 * Adapts the shared Scheduler to SampleTicker. Each Every call starts a repeating scheduler timer
 * whose callback stamps the system clock at nanosecond precision and then calls `tick`. The
 * SchedulerRun it returns cancels that timer on Stop.
 */
#include "apis/v1/server/sample_ticker.h"

#include "resources/scheduler.h"

namespace thraxel::apis::v1 {
namespace {

class SchedulerRun final : public TickerRun {
 public:
  explicit SchedulerRun(Timer timer) : timer_(std::move(timer)) {}
  void Stop() override { timer_.Cancel(); }

 private:
  Timer timer_;
};

class SchedulerTicker final : public SampleTicker {
 public:
  std::unique_ptr<TickerRun> Every(std::chrono::nanoseconds period,
                                   std::function<void(resources::TimePoint)> tick) override {
    Timer timer = Scheduler::Shared().Every(period, [tick = std::move(tick)] {
      tick(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    });
    return std::make_unique<SchedulerRun>(std::move(timer));
  }
};

}  // namespace

std::shared_ptr<SampleTicker> SchedulerSampleTicker() {
  // One ticker serves the whole process and is built on the first call; initialization of a
  // function-local static is thread-safe.
  static const auto ticker = std::make_shared<SchedulerTicker>();
  return ticker;
}

}  // namespace thraxel::apis::v1
