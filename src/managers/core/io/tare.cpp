// The tare of a core input: 100 times a second for 2 s the raw signal's new
// samples are summed, then the offset becomes minus their mean.
#include <utility>

#include "managers/core/io/input_impl.h"
#include "managers/core/io/worker.h"
#include "resources/log.h"
#include "resources/scheduler.h"

namespace thraxel::core {

namespace {
constexpr const char* kNoTareMessage = "trying to tare an input that does not support it";
}

class TareRun {
 public:
  using Clock = std::chrono::steady_clock;

  TareRun(std::shared_ptr<InputImpl> input, std::shared_ptr<signal::Listener> listener, Scheduler& scheduler,
          std::function<Clock::time_point()> now, std::function<void(Status)> done)
      : input_(std::move(input)),
        listener_(std::move(listener)),
        scheduler_(scheduler),
        now_(std::move(now)),
        done_(std::move(done)),
        start_(now_()) {}

  static void Start(const std::shared_ptr<TareRun>& run) {
    // The job holds the run; the run holds the job's handle until it ends.
    std::lock_guard lock(run->mutex_);
    run->timer_ = run->scheduler_.Every(
        kTarePeriod, [run] { run->Tick(); }, RateLimiter::CatchUp::kAllowed);
  }

 private:
  void Tick() {
    if (listener_) {
      for (const resources::FilteredSample& sample : listener_->Read()) {
        sum_ += static_cast<double>(sample.Value());
        ++count_;
      }
    }
    // The clock is looked at after the read, so the last read is at or just
    // after the end of the measurement.
    if (now_() - start_ < kTareDuration) return;
    Timer timer;
    {
      std::lock_guard lock(mutex_);
      timer = std::move(timer_);
    }
    timer.Cancel();
    if (listener_) listener_->Close();
    Finish();
  }

  void Finish() {
    if (count_ <= kTareMinimumSamples) {
      LOG("Tare skipped for input as not samples were available ({})", count_);
      scheduler_.Post([done = std::move(done_)] { done(OkStatus()); });
      return;
    }
    // Saving the new offset writes the configuration: not on the scheduler.
    const auto offset = static_cast<float>(-(sum_ / static_cast<double>(count_)));
    Worker::Shared().Post([input = input_, offset, count = count_, &scheduler = scheduler_, done = std::move(done_)] {
      input->SetTareOffset(offset);
      LOG("Tared from {} samples.", count);
      scheduler.Post([done] { done(OkStatus()); });
    });
  }

  const std::shared_ptr<InputImpl> input_;
  const std::shared_ptr<signal::Listener> listener_;  // none when the raw signal cannot be read
  Scheduler& scheduler_;
  const std::function<Clock::time_point()> now_;
  std::function<void(Status)> done_;
  const Clock::time_point start_;
  double sum_ = 0;
  int64_t count_ = 0;
  std::mutex mutex_;  // guards timer_
  Timer timer_;
};

void InputImpl::Tare(std::function<void(Status)> done) {
  Scheduler& scheduler = options_.scheduler != nullptr ? *options_.scheduler : Scheduler::Shared();
  if (!capabilities_.tare) {
    scheduler.Post([done = std::move(done)] { done(Error(kNoTareMessage)); });
    return;
  }
  std::function<TareRun::Clock::time_point()> now = options_.now;
  if (!now) now = [] { return TareRun::Clock::now(); };
  auto run =
      std::make_shared<TareRun>(shared_from_this(), rawSignal_->Listen(), scheduler, std::move(now), std::move(done));
  TareRun::Start(run);
}

}  // namespace thraxel::core
