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
    cutoff_hz_ = hz;
    return OkStatus();
  }

  void Reset() override {
    std::lock_guard guard(mutex_);
    has_time_ = false;
    has_value_ = false;
  }

 private:
  // Replaces `value` by the filtered value; false (nothing changed) when the
  // timestamp is not after the previous one.
  bool ProcessLocked(resources::TimePoint timestamp, float& value) {
    if (has_time_) {
      const int64_t dtNanos = (timestamp - last_time_).count();
      if (dtNanos < 1) return false;
      last_time_ = timestamp;
      if (!std::isfinite(value)) return true;
      if (!has_value_) {
        value = Seed(value);
        return true;
      }
      if (cutoff_hz_ == 0) {
        last_value_ = value;
        return true;
      }
      const float alpha = Alpha(dtNanos);
      last_value_ = (1.0f - alpha) * last_value_ + alpha * value;
      value = last_value_;
      return true;
    }
    has_time_ = true;
    last_time_ = timestamp;
    if (!std::isfinite(value)) return true;
    value = Seed(value);
    return true;
  }

  float Seed(float value) {
    has_value_ = true;
    last_value_ = value;
    return value;
  }

  // The exact smoothing factor of a first-order filter whose -3 dB point is the
  // cutoff, for a step of dtNanos. Samples usually come at a steady pace, so the
  // factor of the previous step is kept and reused while step and cutoff stay.
  float Alpha(int64_t dtNanos) {
    if (dtNanos == alpha_dt_ && cutoff_hz_ == alpha_cutoff_) return alpha_;
    const double dt = static_cast<double>(dtNanos) * 1e-9;
    const double omega = static_cast<double>(cutoff_hz_) * 2 * std::numbers::pi * dt;
    const double c = std::cos(omega);
    alpha_ = static_cast<float>((c - 1) + std::sqrt(c * c - 4 * c + 3));
    alpha_dt_ = dtNanos;
    alpha_cutoff_ = cutoff_hz_;
    return alpha_;
  }

  std::mutex mutex_;
  float cutoff_hz_ = 0;
  bool has_time_ = false;
  resources::TimePoint last_time_{};
  bool has_value_ = false;
  float last_value_ = 0;
  // Cache of the last smoothing factor.
  int64_t alpha_dt_ = 0;
  float alpha_cutoff_ = 0;
  float alpha_ = 0;
};

}  // namespace

std::unique_ptr<LowPassFilter> NewLowPassFilter() { return std::make_unique<LowPassFilterImpl>(); }

}  // namespace thraxel::filters
