#include "services/signal/signal_impl.h"

#include <cmath>
#include <utility>

#include "resources/log.h"

namespace thraxel::signal {

using namespace std::chrono_literals;
using resources::FilteredSample;
using resources::Sample;
using resources::TimePoint;

SignalImpl::SignalImpl(resources::SignalID id, bool writeOnly, std::unique_ptr<filters::LowPassFilter> filter,
                       std::weak_ptr<SignalOwner> owner)
    : id_(id),
      writeOnly_(writeOnly),
      filter_(writeOnly ? nullptr : std::move(filter)),
      owner_(std::move(owner)),
      observer_(observer::NewObservable()) {}

SignalImpl::~SignalImpl() = default;

void SignalImpl::Write(TimePoint timestamp, bool active, float value) {
  MonitoredLock guard(mutex_);
  if (closed_ || !enabled_) return;
  if (latest_ && timestamp <= latest_->Timestamp()) return;

  float filtered = value;
  if (filter_) {
    Result<float> out = filter_->ProcessSample(timestamp, value);
    if (!out.ok()) {
      // Only possible when disabling forgot the latest sample and the producer's
      // clock then went back: filtering starts again from this sample.
      filter_->Reset();
      out = filter_->ProcessSample(timestamp, value);
    }
    filtered = out.value_or(value);
  }

  const FilteredSample sample(Sample(id_, timestamp, active, value), filtered);
  if (latest_) updateDuration_ += timestamp - latest_->Timestamp();
  latest_ = sample;
  ++updateCount_;

  if (!writeOnly_) {
    for (std::size_t i = 0; i < listeners_.size();) {
      if (listeners_[i]->Write(sample)) {
        ++i;
      } else {
        listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(i));  // closed by its reader
      }
    }
  }

  if (fuse_) return;  // the fuse keeps the first sample out of range
  if (OutOfRangeLocked(sample)) {
    fuse_.emplace(sample, userMin_, userMax_, systemMin_, systemMax_);
    guard.Unlock();
    // The owner wakes the cutoff check at once rather than at its next poll.
    if (auto owner = owner_.lock()) owner->FuseTripped(id_);
  }
}

std::optional<FilteredSample> SignalImpl::Latest() const {
  if (writeOnly_) return std::nullopt;
  MonitoredLock guard(mutex_);
  return latest_;
}

std::shared_ptr<Listener> SignalImpl::Listen() {
  std::shared_ptr<ListenerBuffer> buffer = AddListener();
  if (!buffer) {
    LOG("Cannot listen to signal {} because it is write only.", id_);
    return nullptr;
  }
  return buffer->MakeHandle();
}

std::shared_ptr<ListenerBuffer> SignalImpl::AddListener() {
  if (writeOnly_) return nullptr;
  std::shared_ptr<ListenerBuffer> buffer = ListenerBuffer::New();
  MonitoredLock guard(mutex_);
  listeners_.push_back(buffer);
  return buffer;
}

std::size_t SignalImpl::ListenerCount() const {
  MonitoredLock guard(mutex_);
  return listeners_.size();
}

float SignalImpl::UserMin() const {
  MonitoredLock guard(mutex_);
  return userMin_;
}

float SignalImpl::UserMax() const {
  MonitoredLock guard(mutex_);
  return userMax_;
}

bool SignalImpl::HasUserMin() const {
  MonitoredLock guard(mutex_);
  return hasUserMin_;
}

bool SignalImpl::HasUserMax() const {
  MonitoredLock guard(mutex_);
  return hasUserMax_;
}

float SignalImpl::SystemMin() const {
  MonitoredLock guard(mutex_);
  return systemMin_;
}

float SignalImpl::SystemMax() const {
  MonitoredLock guard(mutex_);
  return systemMax_;
}

bool SignalImpl::Enabled() const {
  MonitoredLock guard(mutex_);
  return enabled_;
}

float SignalImpl::UpdateRateHz() const {
  MonitoredLock guard(mutex_);
  return updateRateHz_;
}

bool SignalImpl::IsClosed() const {
  MonitoredLock guard(mutex_);
  return closed_;
}

void SignalImpl::SetUserMin(float min) {
  {
    MonitoredLock guard(mutex_);
    userMin_ = min;
  }
  Notify();
}

void SignalImpl::SetUserMax(float max) {
  {
    MonitoredLock guard(mutex_);
    userMax_ = max;
  }
  Notify();
}

void SignalImpl::SetHasUserMin(bool hasMin) {
  {
    MonitoredLock guard(mutex_);
    hasUserMin_ = hasMin;
  }
  Notify();
}

void SignalImpl::SetHasUserMax(bool hasMax) {
  {
    MonitoredLock guard(mutex_);
    hasUserMax_ = hasMax;
  }
  Notify();
}

void SignalImpl::SetSystemLimits(float min, float max) {
  {
    MonitoredLock guard(mutex_);
    systemMin_ = min;
    systemMax_ = max;
  }
  Notify();
}

void SignalImpl::SetEnabled(bool enabled) {
  MonitoredLock guard(mutex_);
  enabled_ = enabled;
  if (!enabled) {
    latest_.reset();
    fuse_.reset();
  }
}

void SignalImpl::Close() {
  Timer rateTimer;
  {
    MonitoredLock guard(mutex_);
    if (closed_) return;
    closed_ = true;
    rateTimer = std::move(rateTimer_);
  }
  closedEvent_.Set();
  rateTimer.Cancel();
  observer_->Updated();
  if (auto owner = owner_.lock()) {
    owner->SignalChanged(id_);
    owner->SignalClosed(id_);
  }
}

std::shared_ptr<observer::Watcher> SignalImpl::Watch(int maxRate, const std::string& alias) {
  return observer_->Watch(maxRate, alias);
}

bool SignalImpl::OutOfRangeLocked(const FilteredSample& sample) const {
  const float v = filter_ ? sample.FilteredValue() : sample.Value();
  const bool hasSystemLimits = !(systemMin_ == 0 && systemMax_ == 0);
  return OutOfRange(v, systemMin_, systemMax_, hasSystemLimits, hasSystemLimits) ||
         OutOfRange(v, userMin_, userMax_, hasUserMin_, hasUserMax_);
}

std::optional<Fuse> SignalImpl::OutOfRangeNow() const {
  MonitoredLock guard(mutex_);
  if (!latest_ || !OutOfRangeLocked(*latest_)) return std::nullopt;
  return Fuse(*latest_, userMin_, userMax_, systemMin_, systemMax_);
}

std::optional<Fuse> SignalImpl::ReadAndClearFuse() {
  MonitoredLock guard(mutex_);
  std::optional<Fuse> fuse = std::move(fuse_);
  fuse_.reset();
  return fuse;
}

void SignalImpl::Run() {
  if (writeOnly_) return;
  Notify();
  // The job captures `this`: the timer is the last member, so destroying the
  // signal stops the job (waiting for a running pass) before anything it reads.
  // On the whole second every signal shares, so that the signals' passes
  // take one wake-up of the scheduler. The rate is counted over the samples'
  // own times, so a pass run early to catch up changes nothing.
  Timer timer = Scheduler::Shared().Every(
      1s, [this] { UpdateRate(); }, RateLimiter::CatchUp::kAllowed);
  MonitoredLock guard(mutex_);
  if (closed_) return;  // `timer` stops on the way out
  rateTimer_ = std::move(timer);
}

void SignalImpl::UpdateRate() {
  if (writeOnly_) return;  // a write-only signal has no update rate
  MonitoredLock guard(mutex_);
  if (updateDuration_ < 1ns) {
    updateRateHz_ = 0;
  } else {
    const double seconds = static_cast<double>(updateDuration_.count()) * 1e-9;
    updateRateHz_ = static_cast<float>(std::round(static_cast<double>(updateCount_) / seconds));
  }
  updateCount_ = 0;
  updateDuration_ = 0ns;
}

void SignalImpl::Notify() {
  observer_->Updated();
  if (auto owner = owner_.lock()) owner->SignalChanged(id_);
}

}  // namespace thraxel::signal
