/*
 * Implements the signal service as a registry of signals keyed by ever-growing identifiers,
 * guarded by one mutex, plus one shared 100 Hz forwarding pass. The pass moves each readable
 * signal's private buffer into every service-wide listener. Signals call back through the
 * SignalOwner hooks: changes go to the change reporter, trips to the fuse observable, and a close
 * removes the signal from the registry. The forwarder of a closed signal stays until the next pass
 * hands over its last samples. NewService must call Start right after make_shared, since the pass
 * captures this and NewSignal uses weak_from_this.
 */
#include "services/signal/service_impl.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "resources/filters/low_pass_filter.h"
#include "resources/log.h"

namespace thraxel::signal {

using namespace std::chrono_literals;

// All forwarders share one 100 Hz pass on the shared scheduler: each signal's
// samples still reach the service-wide listeners within 10 ms, in batches, and
// a process with hundreds of signals wakes up 100 times a second, not 100 times
// a second per signal.
constexpr auto kForwardPeriod = 10ms;

// Cancelled in the body, before any member is destroyed, so no pass can run on a half-destroyed
// service.
ServiceImpl::~ServiceImpl() { forwardTimer_.Cancel(); }

void ServiceImpl::Start() {
  // The timer is built before taking mutex_, which every run of Forward also takes.
  Timer timer = Scheduler::Shared().Every(
      kForwardPeriod, [this] { Forward(); }, RateLimiter::CatchUp::kAllowed);
  MonitoredLock guard(mutex_);
  forwardTimer_ = std::move(timer);
}

std::shared_ptr<signal::Signal> ServiceImpl::NewSignal(bool writeOnly, bool withFilter) {
  std::shared_ptr<SignalImpl> signal;
  {
    MonitoredLock guard(mutex_);
    // count_ starts at 0 and only grows, so identifiers run 1, 2, 3, ... and are never reused.
    const resources::SignalID id = ++count_;
    std::unique_ptr<filters::LowPassFilter> filter;
    if (!writeOnly && withFilter) {
      filter = filters::NewLowPassFilter();
      (void)filter->SetCutoffFrequency(cutoffHz_);  // validated when it was stored
    }
    signal = std::make_shared<SignalImpl>(id, writeOnly, std::move(filter), weak_from_this());
    signals_.emplace(id, signal);
    // The forwarder's buffer is registered before the signal is returned, so no sample it accepts
    // misses the service listeners.
    if (!writeOnly) forwarders_.push_back({signal, signal->AddListener()});
  }
  // Add comes before Run because Run's Notify reaches reporter_.Changed, which ignores identifiers
  // it does not yet know.
  if (!writeOnly) {
    reporter_.Add(signal);
    signal->Run();
  }
  return signal;
}

Result<std::shared_ptr<signal::Signal>> ServiceImpl::Signal(resources::SignalID sid) const {
  MonitoredLock guard(mutex_);
  auto it = signals_.find(sid);
  // A closed signal can still be in signals_ between its close and SignalClosed; the check hides
  // it in that window.
  if (it == signals_.end() || it->second->IsClosed()) return Error(std::string(kSignalDoesNotExistMessage));
  return std::shared_ptr<signal::Signal>(it->second);
}

std::vector<std::shared_ptr<signal::Signal>> ServiceImpl::Signals() const {
  MonitoredLock guard(mutex_);
  std::vector<std::shared_ptr<signal::Signal>> signals;
  signals.reserve(signals_.size());
  for (const auto& [id, signal] : signals_) {
    if (!signal->IsClosed()) signals.push_back(signal);
  }
  return signals;
}

std::vector<resources::FilteredSample> ServiceImpl::LatestSamples() const {
  MonitoredLock guard(mutex_);
  std::vector<resources::FilteredSample> samples;
  samples.reserve(signals_.size());
  for (const auto& [id, signal] : signals_) {
    if (auto latest = signal->Latest()) samples.push_back(*latest);
  }
  return samples;
}

std::vector<Fuse> ServiceImpl::ReadAndClearFuses() {
  MonitoredLock guard(mutex_);
  std::vector<Fuse> fuses;
  for (const auto& [id, signal] : signals_) {
    if (auto fuse = signal->ReadAndClearFuse()) fuses.push_back(std::move(*fuse));
  }
  return fuses;
}

std::vector<Fuse> ServiceImpl::OutOfRangeNow() const {
  MonitoredLock guard(mutex_);
  std::vector<Fuse> fuses;
  for (const auto& [id, signal] : signals_) {
    if (auto fuse = signal->OutOfRangeNow()) fuses.push_back(std::move(*fuse));
  }
  return fuses;
}

std::shared_ptr<Listener> ServiceImpl::Listen() {
  std::shared_ptr<ListenerBuffer> buffer = ListenerBuffer::New();
  MonitoredLock guard(mutex_);
  listeners_.push_back(buffer);
  return buffer->MakeHandle();
}

Status ServiceImpl::SetLowPassFilterCutoffFrequency(float cutoff) {
  // Written so that NaN is refused too.
  if (!(cutoff == 0 || (cutoff >= 0.1f && cutoff <= 10.0f))) return Error(std::string(kCutoffRangeMessage));
  {
    MonitoredLock guard(mutex_);
    for (const auto& [id, signal] : signals_) {
      if (filters::LowPassFilter* filter = signal->Filter()) (void)filter->SetCutoffFrequency(cutoff);
    }
    // Stored under the same lock as the loop, so a signal created concurrently gets the new cutoff
    // either here or in NewSignal.
    cutoffHz_ = cutoff;
  }
  LOG("Lpf changed to: {:f}", cutoff);
  return OkStatus();
}

float ServiceImpl::LowPassFilterCutoffFrequency() const {
  MonitoredLock guard(mutex_);
  return cutoffHz_;
}

// Only the registry entry goes; the signal's forwarder is removed by the next Forward.
void ServiceImpl::SignalClosed(resources::SignalID id) {
  MonitoredLock guard(mutex_);
  signals_.erase(id);
}

void ServiceImpl::Forward() {
  MonitoredLock guard(mutex_);
  // Closed service listeners are pruned first so no batch is copied into them.
  std::erase_if(listeners_, [](const std::shared_ptr<ListenerBuffer>& l) { return l->IsClosed(); });
  for (std::size_t i = 0; i < forwarders_.size();) {
    Forwarder& forwarder = forwarders_[i];
    // Checked before reading: every sample the signal accepted before it closed
    // is in this batch.
    const bool closed = forwarder.signal->IsClosed();
    // ReadInto clears batch_ and swaps it with the forwarder's buffer, so storage passes back and
    // forth and later passes need no new allocation.
    forwarder.listener->ReadInto(batch_);
    if (!batch_.empty()) {
      for (const auto& listener : listeners_) listener->WriteBatch(batch_);
    }
    if (closed) {
      forwarder.listener->Close();
      // i is not advanced, so the forwarder moved into slot i is not skipped.
      forwarders_.erase(forwarders_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

std::shared_ptr<Service> NewService() {
  LOG("Initializing signal service");
  auto service = std::make_shared<ServiceImpl>();
  service->Start();
  return service;
}

}  // namespace thraxel::signal
