#include "services/recording/resampler.h"

#include <cstdint>

#include "resources/log.h"

namespace thraxel::recording {

Resampler::Resampler(resources::ResampleAlgorithmType algorithm, std::chrono::nanoseconds step,
                     resources::TimePoint start)
    : algorithm_(algorithm), step_(step), next_(start) {
  if (algorithm_ != resources::ResampleAlgorithmLinearInterpolation &&
      algorithm_ != resources::ResampleAlgorithmStepAfter) {
    log::Panic("unimplemented algorithm");
  }
  if (step_.count() < 0) log::Panic("Implementation error: negative resample step");
}

float Resampler::Interpolate(const resources::Sample& p, const resources::Sample& s, resources::TimePoint t) {
  // The ratio in double precision, the rest in single precision.
  const auto ratio = static_cast<float>(static_cast<double>((t - p.Timestamp()).count()) /
                                        static_cast<double>((s.Timestamp() - p.Timestamp()).count()));
  return p.Value() + ratio * (s.Value() - p.Value());
}

void Resampler::PushSlow(const resources::Sample& sample, std::vector<resources::Sample>& out) {
  if (step_.count() == 0) {
    out.push_back(sample);
    return;
  }
  if (!hasPrevious_) {
    PushFirst(sample, out);
  } else {
    const resources::TimePoint time = sample.Timestamp();
    while (time > next_) {
      const float value = algorithm_ == resources::ResampleAlgorithmLinearInterpolation
                              ? Interpolate(previous_, sample, next_)
                              : previous_.Value();
      out.emplace_back(previous_.SignalID(), next_, previous_.Active(), value);
      next_ += step_;
    }
    if (time == next_) {
      out.push_back(sample);
      next_ += step_;
    }
  }
  hasPrevious_ = true;
  previous_ = sample;
}

void Resampler::PushFirst(const resources::Sample& sample, std::vector<resources::Sample>& out) {
  // Grid points before the first sample give nothing: jump to the first grid
  // point at or after it in one step, however far away it is.
  const resources::TimePoint time = sample.Timestamp();
  if (time > next_) {
    // Unsigned: the distance from a grid that starts at the zero time point
    // does not fit a signed count of nanoseconds.
    const uint64_t behind = static_cast<uint64_t>(time.time_since_epoch().count()) -
                            static_cast<uint64_t>(next_.time_since_epoch().count());
    const auto step = static_cast<uint64_t>(step_.count());
    const uint64_t steps = behind / step + (behind % step != 0 ? 1 : 0);
    next_ = resources::TimePoint(std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<uint64_t>(next_.time_since_epoch().count()) + steps * step)));
  }
  if (time == next_) {
    out.push_back(sample);
    next_ += step_;
  }
}

}  // namespace thraxel::recording
