/*
 * Simulates one output's value over board time. Commands (SetProtocol, SetTarget, Release) and
 * queued timed entries change the target, and each change first advances the model to its own
 * time, so the ramp up to that moment is computed under the old settings. MoveTo does the ramping
 * at the rate from SlewRate, and Clamp keeps targets inside the current protocol's range; both
 * look the protocol up in the configuration on every call.
 */
#include "tools/gen2-board-emulator/output_model.h"

#include <algorithm>
#include <cmath>

namespace thraxel::emulator {

OutputModel::OutputModel(OutputConfig config) : config_(std::move(config)) {
  // Starts on the first listed protocol, inactive, at that protocol's default; with no protocols
  // it stays at protocol 0 and value 0, and Find finds nothing.
  if (!config_.protocols.empty()) {
    const ProtocolConfig& first = config_.protocols.front();
    protocol_ = first.type;
    target_ = first.defaultValue;
    value_ = first.defaultValue;
  }
}

const ProtocolConfig* OutputModel::Find(uint8_t protocol) const {
  for (const auto& p : config_.protocols) {
    if (p.type == protocol) return &p;
  }
  return nullptr;
}

bool OutputModel::SetProtocol(uint8_t protocol, int64_t nowUs) {
  const ProtocolConfig* p = Find(protocol);
  if (p == nullptr) return false;
  // Advancing before the switch makes the ramp up to nowUs use the old protocol's rate and range.
  AdvanceTo(nowUs);
  protocol_ = protocol;
  active_ = false;
  target_ = p->defaultValue;
  rateLimit_ = 0;
  value_ = p->defaultValue;
  timed_.clear();
  return true;
}

void OutputModel::SetTarget(bool active, float value, float rateLimit, int64_t nowUs) {
  AdvanceTo(nowUs);
  timed_.clear();
  active_ = active;
  target_ = Clamp(value);
  rateLimit_ = rateLimit;
  if (!active_) value_ = target_;  // nothing is driven: no ramp
}

bool OutputModel::AddTimed(std::span<const TimedEntry> entries, std::size_t capacity) {
  // All or nothing: 3 pending entries plus 2 new ones against a capacity of 4 are refused, and
  // nothing is added.
  if (timed_.size() + entries.size() > capacity) return false;
  for (const auto& e : entries) {
    // upper_bound places an entry after every entry with the same time, so entries with equal
    // times keep the order they arrived in.
    auto at = std::upper_bound(timed_.begin(), timed_.end(), e.timeUs,
                               [](uint64_t t, const TimedEntry& x) { return t < x.timeUs; });
    timed_.insert(at, e);
  }
  return true;
}

void OutputModel::Release(int64_t nowUs) {
  AdvanceTo(nowUs);
  timed_.clear();
  active_ = false;
  rateLimit_ = 0;
  if (const ProtocolConfig* p = Find(protocol_)) target_ = p->defaultValue;
  // The value jumps to the target at once, with no ramp.
  value_ = target_;
}

void OutputModel::AdvanceTo(int64_t tUs) {
  // Due entries are applied one at a time, each at its own time: with the value at 0 ramping to 10
  // at 5 per second and an entry for 0 at 1 s, AdvanceTo(3 s) reaches 5 at 1 s, then ramps down
  // and reaches 0 by 3 s.
  while (!timed_.empty() && static_cast<int64_t>(timed_.front().timeUs) <= tUs) {
    const TimedEntry e = timed_.front();
    timed_.pop_front();
    MoveTo(static_cast<int64_t>(e.timeUs));
    active_ = true;
    target_ = Clamp(e.value);
    rateLimit_ = e.rateLimit;
  }
  MoveTo(tUs);
}

void OutputModel::MoveTo(int64_t tUs) {
  const int64_t from = atUs_;
  // atUs_ never moves backwards; an earlier time leaves it unchanged.
  if (tUs > atUs_) atUs_ = tUs;
  if (value_ == target_) return;
  const float rate = SlewRate(rateLimit_);
  if (rate <= 0) {
    value_ = target_;  // no limit: there at once
    return;
  }
  // Compared with `from`, the time before the update above, so an earlier or equal time moves
  // nothing.
  if (tUs <= from) return;
  const double dt = static_cast<double>(tUs - from) * 1e-6;
  const double step = static_cast<double>(rate) * dt;
  const double gap = static_cast<double>(target_) - static_cast<double>(value_);
  // The value moves by rate × elapsed seconds and stops on the target rather than passing it: at 2
  // per second, 0.5 s moves it by 1.
  value_ = std::abs(gap) <= step ? target_ : static_cast<float>(value_ + (gap > 0 ? step : -step));
}

float OutputModel::SlewRate(float requested) const {
  const ProtocolConfig* p = Find(protocol_);
  const float cap = p != nullptr ? p->maxRateLimit : 0;
  // A request of 0 with a cap of 0 gives 0, which MoveTo treats as no limit; a request of 5 with a
  // cap of 2 gives 2.
  if (requested <= 0) return cap;  // no limit asked: as fast as the output goes
  return cap > 0 ? std::min(requested, cap) : requested;
}

float OutputModel::Clamp(float v) const {
  const ProtocolConfig* p = Find(protocol_);
  // Without a protocol the value passes through unchanged, NaN included; with one, NaN becomes the
  // protocol's default.
  if (p == nullptr || std::isnan(v)) return p != nullptr ? p->defaultValue : v;
  return std::clamp(v, p->min, p->max);
}

float OutputModel::Level() const {
  if (!active_) return 0;
  const ProtocolConfig* p = Find(protocol_);
  // An empty or inverted range gives 0 instead of dividing by zero; otherwise min 0, max 10 and
  // value 2.5 give 0.25.
  if (p == nullptr || p->max <= p->min) return 0;
  return std::clamp((value_ - p->min) / (p->max - p->min), 0.0F, 1.0F);
}

OutputState OutputModel::State() const {
  return {config_.id, protocol_, active_, target_, rateLimit_, value_, timed_.size()};
}

}  // namespace thraxel::emulator
