#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "managers/core/io/input.h"
#include "resources/monitored_mutex.h"
#include "services/hardware/board.h"
#include "services/signal/axb_processor.h"

namespace thraxel {
class Scheduler;
}
namespace thraxel::config {
class Service;
}
namespace thraxel::recording {
class System;
}
namespace thraxel::signal {
class Service;
}

namespace thraxel::core {

// How long a tare measures the raw signal, and how often it reads it.
inline constexpr std::chrono::seconds kTareDuration{2};
inline constexpr std::chrono::milliseconds kTarePeriod{10};
// A tare needs more samples than this to set an offset.
inline constexpr int kTareMinimumSamples = 10;

struct InputOptions {
  Scheduler* scheduler = nullptr;  // the tare's job; null: the shared scheduler
  // The tare's clock; null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class InputImpl final : public Input, public std::enable_shared_from_this<InputImpl> {
 public:
  InputImpl(std::string boardPath, protocol::InputDefinitionPtr definition, std::shared_ptr<config::Service> config,
            std::shared_ptr<signal::Service> signals, InputOptions options);

  resources::InputID ID() const override { return id_; }
  protocol::InputDefinitionPtr Definition() const override { return definition_; }
  resources::InputType Type() const override { return definition_->Type(); }
  InputCapabilities Capabilities() const override { return capabilities_; }
  std::shared_ptr<signal::Signal> UserSignal() const override { return userSignal_; }
  std::shared_ptr<signal::Signal> RawSignal() const override { return rawSignal_; }

  float TareOffset() const override;
  bool Reversed() const override;
  int32_t Divider() const override;
  std::string Alias() const override;
  bool Enabled() const override;
  bool IsClosed() const override;

  Status SetEnabled(bool enabled) override;
  Status SetReversed(bool reversed) override;
  Status SetIntegerDivider(int32_t divider) override;
  Status SetAlias(const std::string& alias) override;
  Status SetUserMin(float min) override;
  Status SetUserMax(float max) override;
  Status SetHasUserMin(bool has) override;
  Status SetHasUserMax(bool has) override;

  void Tare(std::function<void(Status)> done) override;

  std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) override;
  ::benchmark::Input SnapshotRecord() const override;

  // Closes the signals and the processor, saves the record once more and
  // notifies watchers. Idempotent.
  void Close();

 private:
  friend class TareRun;
  friend std::shared_ptr<InputImpl> MakeInput(const std::string&, protocol::InputDefinitionPtr,
                                              const hardware::BoardPtr&, std::shared_ptr<config::Service>,
                                              std::shared_ptr<signal::Service>, InputOptions);

  bool EnabledLocked() const;
  // New processor terms, the record saved, watchers notified.
  void UpdatedLocked();
  void SetTareOffset(float offset);

  const resources::InputID id_;
  const protocol::InputDefinitionPtr definition_;
  const InputCapabilities capabilities_;
  const std::shared_ptr<config::Service> config_;
  const InputOptions options_;
  const std::shared_ptr<observer::Observable> observer_;
  std::shared_ptr<signal::Signal> rawSignal_;
  std::shared_ptr<signal::Signal> userSignal_;  // rawSignal_ without a processor
  std::shared_ptr<signal::AXBProcessor> processor_;

  mutable MonitoredMutex mutex_;
  bool closed_ = false;
  float tareOffset_ = 0;
  bool reversed_ = false;
  int32_t divider_ = 1;
  std::string alias_;
  bool enabled_ = false;
};

// Makes the core input of one input definition: restores its settings from the
// configuration, makes its signals (and its processor), registers the raw
// signal as the board's sink for the input and saves the record.
std::shared_ptr<InputImpl> MakeInput(const std::string& boardPath, protocol::InputDefinitionPtr definition,
                                     const hardware::BoardPtr& board, std::shared_ptr<config::Service> config,
                                     std::shared_ptr<signal::Service> signals, InputOptions options = {});

}  // namespace thraxel::core
