#include "services/signal/axb_processor.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "resources/one_shot_event.h"
#include "resources/scheduler.h"

namespace thraxel::signal {
namespace {

using namespace std::chrono_literals;

// What a processor's pass needs; shared by the processor and the pass list.
class ProcessorState {
 public:
  ProcessorState(std::shared_ptr<Listener> input, std::shared_ptr<Signal> output)
      : input_(std::move(input)), output_(std::move(output)) {}

  void SetTerms(float a, float b) {
    std::lock_guard guard(mutex_);
    a_ = a;
    b_ = b;
  }

  void Close() { closed_.Set(); }

  // Processes the samples buffered since the previous pass. False once the
  // processor has ended (its listener is then closed).
  bool Pass() {
    if (input_) {
      for (const resources::FilteredSample& sample : input_->Read()) {
        float value;
        {
          std::lock_guard guard(mutex_);
          value = sample.Value() * a_;
          value = value + b_;
        }
        output_->Write(sample.Timestamp(), sample.Active(), value);
      }
    }
    if (!closed_.IsSet()) return true;
    if (input_) input_->Close();
    return false;
  }

 private:
  const std::shared_ptr<Listener> input_;  // none when the input is write-only
  const std::shared_ptr<Signal> output_;
  OneShotEvent closed_;
  std::mutex mutex_;
  float a_ = 1;
  float b_ = 0;
};

// Runs the passes of every processor of the process from one 100 Hz job on
// the shared scheduler (with the pollers' 100 ms catch-up), so that many
// processors cost one wake-up per 10 ms. The job runs only while there are
// processors.
class ProcessorPasses {
 public:
  static ProcessorPasses& Shared() {
    static auto* passes = new ProcessorPasses();  // lives as long as the scheduler
    return *passes;
  }

  void Add(std::shared_ptr<ProcessorState> state) {
    std::lock_guard guard(mutex_);
    states_.push_back(std::move(state));
    if (!timer_.Active()) {
      timer_ = Scheduler::Shared().Every(
          10ms, [this] { Tick(); }, RateLimiter::CatchUp::kAllowed);
    }
  }

 private:
  void Tick() {
    {
      std::lock_guard guard(mutex_);
      running_ = states_;
    }
    ended_.clear();
    for (const auto& state : running_) {
      if (!state->Pass()) ended_.push_back(state.get());
    }
    running_.clear();
    std::lock_guard guard(mutex_);
    std::erase_if(states_, [&](const std::shared_ptr<ProcessorState>& s) {
      return std::find(ended_.begin(), ended_.end(), s.get()) != ended_.end();
    });
    // Stopping the timer from inside its own job does not wait.
    if (states_.empty()) timer_.Cancel();
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<ProcessorState>> states_;
  Timer timer_;
  // Used only by the tick, which never runs concurrently with itself.
  std::vector<std::shared_ptr<ProcessorState>> running_;
  std::vector<ProcessorState*> ended_;
};

class AXBProcessorImpl final : public AXBProcessor {
 public:
  explicit AXBProcessorImpl(std::shared_ptr<ProcessorState> state) : state_(std::move(state)) {}
  ~AXBProcessorImpl() override { state_->Close(); }

  void SetTerms(float a, float b) override { state_->SetTerms(a, b); }
  void Close() override { state_->Close(); }

 private:
  std::shared_ptr<ProcessorState> state_;
};

}  // namespace

std::shared_ptr<AXBProcessor> NewAXPlusBSignalProcessor(std::shared_ptr<Signal> input, std::shared_ptr<Signal> output) {
  auto state = std::make_shared<ProcessorState>(input->Listen(), std::move(output));
  ProcessorPasses::Shared().Add(state);
  return std::make_shared<AXBProcessorImpl>(std::move(state));
}

}  // namespace thraxel::signal
