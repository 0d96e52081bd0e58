#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resources/filters/low_pass_filter.h"
#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"
#include "resources/one_shot_event.h"
#include "resources/scheduler.h"
#include "services/signal/fuse.h"
#include "services/signal/listener_buffer.h"
#include "services/signal/signal.h"

namespace thraxel::signal {

// Told about a signal's changes and its closing (the signal service).
class SignalOwner {
 public:
  virtual ~SignalOwner() = default;
  virtual void SignalChanged(resources::SignalID id) = 0;
  virtual void SignalClosed(resources::SignalID id) = 0;
  // A sample set the signal's fuse. Called without the signal's lock.
  virtual void FuseTripped(resources::SignalID id) = 0;
};

// True when `v` is below an enforced minimum or at or above an enforced
// maximum. NaN is never out of range.
inline bool OutOfRange(float v, float min, float max, bool hasMin, bool hasMax) {
  return (hasMin && v < min) || (hasMax && v >= max);
}

class SignalImpl final : public Signal {
 public:
  // `filter` is ignored on a write-only signal. `owner` may be empty.
  SignalImpl(resources::SignalID id, bool writeOnly, std::unique_ptr<filters::LowPassFilter> filter,
             std::weak_ptr<SignalOwner> owner = {});
  ~SignalImpl() override;
  SignalImpl(const SignalImpl&) = delete;
  SignalImpl& operator=(const SignalImpl&) = delete;

  resources::SignalID ID() const override { return id_; }
  void Write(resources::TimePoint timestamp, bool active, float value) override;
  std::optional<resources::FilteredSample> Latest() const override;
  std::shared_ptr<Listener> Listen() override;

  float UserMin() const override;
  float UserMax() const override;
  bool HasUserMin() const override;
  bool HasUserMax() const override;
  float SystemMin() const override;
  float SystemMax() const override;
  bool Enabled() const override;
  float UpdateRateHz() const override;
  bool IsClosed() const override;

  void SetUserMin(float min) override;
  void SetUserMax(float max) override;
  void SetHasUserMin(bool hasMin) override;
  void SetHasUserMax(bool hasMax) override;
  void SetSystemLimits(float min, float max) override;
  void SetEnabled(bool enabled) override;

  void Close() override;
  const OneShotEvent& Closed() const override { return closedEvent_; }
  std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) override;

  // For the signal service.

  bool WriteOnly() const { return writeOnly_; }
  // The filter of a filtered signal, else null. The filter has its own lock.
  filters::LowPassFilter* Filter() const { return filter_.get(); }
  // Takes the fuse and clears it.
  std::optional<Fuse> ReadAndClearFuse();
  // The latest sample as a fuse when it is outside the limits in force now.
  std::optional<Fuse> OutOfRangeNow() const;
  // Adds a listener buffer for an in-package reader (the service's forwarder).
  // Null on a write-only signal.
  std::shared_ptr<ListenerBuffer> AddListener();
  // Listeners still attached (closed ones leave at the next accepted sample).
  std::size_t ListenerCount() const;
  // Announces the signal to its watchers and starts the update-rate task
  // (a 1 s job on the shared scheduler). Does nothing on a write-only signal.
  void Run();
  // One pass of the update-rate task: samples of the past window divided by
  // the sample time they spanned.
  void UpdateRate();

 private:
  void Notify();
  bool OutOfRangeLocked(const resources::FilteredSample& sample) const;

  const resources::SignalID id_;
  const bool writeOnly_;
  const std::unique_ptr<filters::LowPassFilter> filter_;
  const std::weak_ptr<SignalOwner> owner_;
  const std::shared_ptr<observer::Observable> observer_;
  OneShotEvent closedEvent_;

  mutable MonitoredMutex mutex_;
  bool closed_ = false;
  std::optional<Fuse> fuse_;
  std::vector<std::shared_ptr<ListenerBuffer>> listeners_;
  float userMin_ = 0;
  float userMax_ = 0;
  bool hasUserMin_ = false;
  bool hasUserMax_ = false;
  float systemMin_ = 0;
  float systemMax_ = 0;
  std::optional<resources::FilteredSample> latest_;
  bool enabled_ = true;
  int64_t updateCount_ = 0;
  std::chrono::nanoseconds updateDuration_{0};
  float updateRateHz_ = 0;
  // Last member: stopped before the fields its job reads are destroyed.
  Timer rateTimer_;
};

}  // namespace thraxel::signal
