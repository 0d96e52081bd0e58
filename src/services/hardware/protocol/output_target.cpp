/*
 * Provides the standard output target values. NewOutputTarget stores an output number, active
 * flag, value and rate limit. NewTimedOutputTarget pairs a target with the wall-clock time it
 * applies at. Both return shared pointers to const objects whose fields are all const, so one
 * instance may be shared between tasks.
 */
#include "services/hardware/protocol/output_target.h"

#include <utility>

namespace thraxel::protocol {
namespace {

class OutputTargetImpl final : public OutputTarget {
 public:
  OutputTargetImpl(protocol::OutputID oid, bool active, float value, float rateLimit)
      : oid_(oid), active_(active), value_(value), rateLimit_(rateLimit) {}

  bool Active() const override { return active_; }
  protocol::OutputID OutputID() const override { return oid_; }
  // Returned as given with no range check; 0 means no limit.
  float RateLimit() const override { return rateLimit_; }
  float Value() const override { return value_; }

 private:
  const protocol::OutputID oid_;
  const bool active_;
  const float value_;
  const float rateLimit_;
};

class TimedOutputTargetImpl final : public TimedOutputTarget {
 public:
  // The target is stored as given, nullptr included, and Target returns that same pointer.
  TimedOutputTargetImpl(resources::TimePoint time, OutputTargetPtr target) : time_(time), target_(std::move(target)) {}

  OutputTargetPtr Target() const override { return target_; }
  resources::TimePoint Timestamp() const override { return time_; }

 private:
  const resources::TimePoint time_;
  const OutputTargetPtr target_;
};

}  // namespace

OutputTargetPtr NewOutputTarget(protocol::OutputID oid, bool active, float value, float rateLimit) {
  return std::make_shared<OutputTargetImpl>(oid, active, value, rateLimit);
}

TimedOutputTargetPtr NewTimedOutputTarget(resources::TimePoint time, OutputTargetPtr target) {
  return std::make_shared<TimedOutputTargetImpl>(time, std::move(target));
}

}  // namespace thraxel::protocol
