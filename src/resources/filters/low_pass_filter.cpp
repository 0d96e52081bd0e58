#include "resources/filters/low_pass_filter.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <string>

namespace thraxel::filters {
namespace {

class LowPassFilterImpl final : public LowPassFilter {
 public:
  Result<float> ProcessSample(resources::TimePoint timestamp, float value) override {
    std::lock_guard guard(mutex_);
    if (!ProcessLocked(timestamp, value)) return Error(std::string(kTimestampOrderMessage));
    return value;
  }

  Status ProcessSamples(std::vector<resources::Sample>& samples) override {
    std::lock_guard guard(mutex_);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      resources::Sample& sample = samples[i];
      float value = sample.Value();
      if (!ProcessLocked(sample.Timestamp(), value)) {
        samples.resize(i);
        return Error(std::string(kTimestampOrderMessage));
      }
      sample = resources::Sample(sample.SignalID(), sample.Timestamp(), sample.Active(), value);
    }
    return OkStatus();
  }

  Status SetCutoffFrequency(float hz) override {
    // NaN and infinity are refused too: either would turn every later output into NaN.
    if (!(hz >= 0) || std::isinf(hz)) return Error(std::string(kNegativeCutoffMessage));
    std::lock_guard guard(mutex_);
    cutoffHz_ = hz;
    return OkStatus();
  }

  void Reset() override {
    std::lock_guard guard(mutex_);
    hasTime_ = false;
    hasValue_ = false;
  }

 private:
  // Replaces `value` by the filtered value; false (nothing changed) when the
  // timestamp is not after the previous one.
  bool ProcessLocked(resources::TimePoint timestamp, float& value) {
    if (hasTime_) {
      const int64_t dtNanos = (timestamp - lastTime_).count();
      if (dtNanos < 1) return false;
      lastTime_ = timestamp;
      if (!std::isfinite(value)) return true;
      if (!hasValue_) {
        value = Seed(value);
        return true;
      }
      if (cutoffHz_ == 0) {
        lastValue_ = value;
        return true;
      }
      const float alpha = Alpha(dtNanos);
      lastValue_ = (1.0f - alpha) * lastValue_ + alpha * value;
      value = lastValue_;
      return true;
    }
    hasTime_ = true;
    lastTime_ = timestamp;
    if (!std::isfinite(value)) return true;
    value = Seed(value);
    return true;
  }

  float Seed(float value) {
    hasValue_ = true;
    lastValue_ = value;
    return value;
  }

  // The exact smoothing factor of a first-order filter whose -3 dB point is the
  // cutoff, for a step of dtNanos. Samples usually come at a steady pace, so the
  // factor of the previous step is kept and reused while step and cutoff stay.
  float Alpha(int64_t dtNanos) {
    if (dtNanos == alphaDt_ && cutoffHz_ == alphaCutoff_) return alpha_;
    const double dt = static_cast<double>(dtNanos) * 1e-9;
    const double omega = static_cast<double>(cutoffHz_) * 2 * std::numbers::pi * dt;
    const double c = std::cos(omega);
    alpha_ = static_cast<float>((c - 1) + std::sqrt(c * c - 4 * c + 3));
    alphaDt_ = dtNanos;
    alphaCutoff_ = cutoffHz_;
    return alpha_;
  }

  std::mutex mutex_;
  float cutoffHz_ = 0;
  bool hasTime_ = false;
  resources::TimePoint lastTime_{};
  bool hasValue_ = false;
  float lastValue_ = 0;
  // Cache of the last smoothing factor.
  int64_t alphaDt_ = 0;
  float alphaCutoff_ = 0;
  float alpha_ = 0;
};

}  // namespace

std::unique_ptr<LowPassFilter> NewLowPassFilter() { return std::make_unique<LowPassFilterImpl>(); }

}  // namespace thraxel::filters
