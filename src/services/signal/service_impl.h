#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "resources/monitored_mutex.h"
#include "resources/scheduler.h"
#include "services/signal/change_reporter.h"
#include "services/signal/listener_buffer.h"
#include "services/signal/service.h"
#include "services/signal/signal_impl.h"

namespace thraxel::signal {

class ServiceImpl final : public Service, public SignalOwner, public std::enable_shared_from_this<ServiceImpl> {
 public:
  ServiceImpl() = default;
  ~ServiceImpl() override;

  // Starts the forwarding pass; called once, right after construction.
  void Start();

  std::shared_ptr<signal::Signal> NewSignal(bool writeOnly, bool withFilter) override;
  Result<std::shared_ptr<signal::Signal>> Signal(resources::SignalID sid) const override;
  std::vector<std::shared_ptr<signal::Signal>> Signals() const override;
  std::vector<resources::FilteredSample> LatestSamples() const override;
  std::vector<Fuse> ReadAndClearFuses() override;
  std::vector<Fuse> OutOfRangeNow() const override;
  std::shared_ptr<observer::Watcher> WatchFuses(int maxRate, const std::string& alias) override {
    return fuses_->Watch(maxRate, alias);
  }
  std::shared_ptr<Listener> Listen() override;
  std::shared_ptr<SignalChannel> WatchSignals() override { return reporter_.Channel(); }
  Status SetLowPassFilterCutoffFrequency(float cutoff) override;
  float LowPassFilterCutoffFrequency() const override;

  void SignalChanged(resources::SignalID id) override { reporter_.Changed(id); }
  void SignalClosed(resources::SignalID id) override;
  void FuseTripped(resources::SignalID /*id*/) override { fuses_->Updated(); }

  // One forwarding pass: every signal's forwarder reads its listener and
  // appends what it read, in order, to every service-wide listener. Forwarders
  // of closed signals hand over their last samples and end.
  void Forward();

 private:
  // Feeds one signal's samples to the service-wide listeners.
  struct Forwarder {
    std::shared_ptr<SignalImpl> signal;
    std::shared_ptr<ListenerBuffer> listener;
  };

  ChangeReporter reporter_;
  const std::shared_ptr<observer::Observable> fuses_ = observer::NewObservable();

  mutable MonitoredMutex mutex_;
  std::unordered_map<resources::SignalID, std::shared_ptr<SignalImpl>> signals_;
  resources::SignalID count_ = 0;
  float cutoffHz_ = 0;
  std::vector<std::shared_ptr<ListenerBuffer>> listeners_;
  std::vector<Forwarder> forwarders_;
  std::vector<resources::FilteredSample> batch_;  // the forwarding pass's scratch

  // Last member: stopped first, before anything the pass reads.
  Timer forwardTimer_;
};

}  // namespace thraxel::signal
