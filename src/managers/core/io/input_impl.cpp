/*
 * Implements one core input. The constructor makes the raw signal the board writes and, for types
 * that can be tared, reversed or divided, a separate user signal fed from it by a linear
 * processor. MakeInput restores saved settings, connects the board's stream to the raw signal and
 * saves once. Each setter changes state under the mutex and calls UpdatedLocked, which recomputes
 * the processor terms, writes the whole configuration record and notifies watchers. Close closes
 * the signals and processor but leaves every getter working.
 */
#include "managers/core/io/input_impl.h"

#include <utility>

#include "benchmark/benchmark.pb.h"
#include "managers/core/io/snapshot_records.h"
#include "resources/log.h"
#include "services/config/service.h"
#include "services/hardware/protocol/input_stream.h"
#include "services/signal/service.h"

namespace thraxel::core {

namespace {
constexpr const char* kNoEnableSwitchMessage = "this input does not support enabling/disabling";
constexpr const char* kNoReverseMessage = "this input cannot be reversed";
constexpr const char* kNoDividerMessage = "this input cannot be divided";
constexpr const char* kDividerMessage = "integer divider must be above zero";
}  // namespace

InputImpl::InputImpl(std::string boardPath, protocol::InputDefinitionPtr definition,
                     std::shared_ptr<config::Service> config, std::shared_ptr<signal::Service> signals,
                     InputOptions options)
    : id_{std::move(boardPath), definition->ID()},
      definition_(std::move(definition)),
      capabilities_(CapabilitiesOf(definition_->Type())),
      config_(std::move(config)),
      options_(std::move(options)),
      observer_(observer::NewObservable()) {
  // Both signals get the same system limits from the definition's range; the user signal's limits
  // are not scaled by the processor terms.
  const protocol::Range range = definition_->SystemRange();
  rawSignal_ = signals->NewSignal(false, capabilities_.filtered);
  rawSignal_->SetSystemLimits(range.Min, range.Max);
  if (capabilities_.HasProcessor()) {
    userSignal_ = signals->NewSignal(false, capabilities_.filtered);
    userSignal_->SetSystemLimits(range.Min, range.Max);
    processor_ = signal::NewAXPlusBSignalProcessor(rawSignal_, userSignal_);
  } else {
    // Aliased: the user limits set through userSignal_ then land on the raw signal itself.
    userSignal_ = rawSignal_;
  }
}

std::shared_ptr<InputImpl> MakeInput(const std::string& boardPath, protocol::InputDefinitionPtr definition,
                                     const hardware::BoardPtr& board, std::shared_ptr<config::Service> config,
                                     std::shared_ptr<signal::Service> signals, InputOptions options) {
  const protocol::InputID number = definition->ID();
  // Read before the input exists. With no saved record the defaults stay: tare 0, not reversed,
  // divider 1, empty alias and enabled_ false, which disables a type with an enable switch.
  auto saved = config->InputConfig(resources::InputID{boardPath, number});
  auto input = std::make_shared<InputImpl>(boardPath, std::move(definition), std::move(config), std::move(signals),
                                           std::move(options));
  // Held so UpdatedLocked and EnabledLocked run under the mutex as their names require.
  MonitoredLock guard(input->mutex_);
  if (saved) {
    input->alias_ = saved->Alias();
    input->reversed_ = saved->Reversed();
    // A stored divider below 1 cannot come from this system; the default is
    // used rather than a division by zero.
    input->divider_ = saved->Divider() > 0 ? saved->Divider() : 1;
    input->tareOffset_ = saved->TareOffset();
    // Restored for every type, but EnabledLocked ignores it unless the type has an enable switch.
    input->enabled_ = saved->Enabled();
    input->userSignal_->SetUserMin(saved->UserMin());
    input->userSignal_->SetUserMax(saved->UserMax());
    input->userSignal_->SetHasUserMin(saved->HasUserMin());
    input->userSignal_->SetHasUserMax(saved->HasUserMax());
  }
  // The raw signal starts enabled or disabled per the restored switch; for switchless types it is
  // always enabled.
  input->rawSignal_->SetEnabled(input->EnabledLocked());
  std::shared_ptr<signal::Signal> raw = input->rawSignal_;
  // The stream callback captures the raw signal, not the input, so the board's listener does not
  // keep the InputImpl alive.
  Status listening = board->SetInputListener(
      number, protocol::NewInputStreamFunc(
                  [raw](resources::TimePoint time, bool active, float value) { raw->Write(time, active, value); }));
  // A failed registration is only logged: the input is still returned and saved, but no board
  // samples reach its raw signal.
  if (!listening.ok()) LOG("{}", listening.error().Message());
  // This first save writes the restored values back, so a stored divider of 0 is replaced by 1 in
  // the configuration.
  input->UpdatedLocked();
  return input;
}

float InputImpl::TareOffset() const {
  MonitoredLock guard(mutex_);
  return tareOffset_;
}

bool InputImpl::Reversed() const {
  MonitoredLock guard(mutex_);
  return reversed_;
}

int32_t InputImpl::Divider() const {
  MonitoredLock guard(mutex_);
  return divider_;
}

std::string InputImpl::Alias() const {
  MonitoredLock guard(mutex_);
  return alias_;
}

bool InputImpl::Enabled() const {
  MonitoredLock guard(mutex_);
  return EnabledLocked();
}

bool InputImpl::EnabledLocked() const { return capabilities_.enableSwitch ? enabled_ : true; }

bool InputImpl::IsClosed() const {
  MonitoredLock guard(mutex_);
  return closed_;
}

Status InputImpl::SetEnabled(bool enabled) {
  MonitoredLock guard(mutex_);
  // Compared before the capability check. A switchless input asked for true (its fixed state)
  // succeeds; only asking it for false fails.
  if (EnabledLocked() == enabled) return OkStatus();
  if (!capabilities_.enableSwitch) return Error(kNoEnableSwitchMessage);
  enabled_ = enabled;
  rawSignal_->SetEnabled(enabled);
  UpdatedLocked();
  return OkStatus();
}

Status InputImpl::SetReversed(bool reversed) {
  // capabilities_ is const, so it is checked before taking the lock; a refused change neither
  // saves nor notifies.
  if (!capabilities_.reverse) return Error(kNoReverseMessage);
  MonitoredLock guard(mutex_);
  reversed_ = reversed;
  UpdatedLocked();
  return OkStatus();
}

Status InputImpl::SetIntegerDivider(int32_t divider) {
  if (!capabilities_.integerDivider) return Error(kNoDividerMessage);
  // Zero and negative dividers are refused so UpdatedLocked never divides by zero.
  if (divider <= 0) return Error(kDividerMessage);
  MonitoredLock guard(mutex_);
  divider_ = divider;
  UpdatedLocked();
  return OkStatus();
}

Status InputImpl::SetAlias(const std::string& alias) {
  MonitoredLock guard(mutex_);
  alias_ = alias;
  UpdatedLocked();
  return OkStatus();
}

Status InputImpl::SetUserMin(float min) {
  MonitoredLock guard(mutex_);
  // User limits live on the user signal, not in fields here, and are read back from it when the
  // record is saved.
  userSignal_->SetUserMin(min);
  UpdatedLocked();
  return OkStatus();
}

Status InputImpl::SetUserMax(float max) {
  MonitoredLock guard(mutex_);
  userSignal_->SetUserMax(max);
  UpdatedLocked();
  return OkStatus();
}

Status InputImpl::SetHasUserMin(bool has) {
  MonitoredLock guard(mutex_);
  userSignal_->SetHasUserMin(has);
  UpdatedLocked();
  return OkStatus();
}

Status InputImpl::SetHasUserMax(bool has) {
  MonitoredLock guard(mutex_);
  userSignal_->SetHasUserMax(has);
  UpdatedLocked();
  return OkStatus();
}

// Called by the tare run, a friend, once it has measured; it is not part of the Input interface.
void InputImpl::SetTareOffset(float offset) {
  MonitoredLock guard(mutex_);
  tareOffset_ = offset;
  UpdatedLocked();
}

void InputImpl::UpdatedLocked() {
  if (processor_) {
    // Example: divider 4, tare offset 2, reversed gives SetTerms(-0.25, -2). The offset is not
    // divided, and reversing negates both terms.
    float a = 1.0f / static_cast<float>(divider_);
    float b = tareOffset_;
    if (reversed_) {
      a = -a;
      b = -b;
    }
    processor_->SetTerms(a, b);
  }
  // Runs with or without a processor and also after Close, always saving every setting together.
  config_->SetInputConfig(config::InputConfig(id_, alias_, reversed_, divider_, tareOffset_, EnabledLocked(),
                                              userSignal_->UserMin(), userSignal_->UserMax(), userSignal_->HasUserMin(),
                                              userSignal_->HasUserMax()));
  observer_->Updated();
}

void InputImpl::Close() {
  MonitoredLock guard(mutex_);
  // Repeated calls return here without saving or notifying again.
  if (closed_) return;
  closed_ = true;
  rawSignal_->Close();
  // Skipping the user signal when it is the raw one keeps the same signal from being closed twice.
  if (userSignal_ != rawSignal_) userSignal_->Close();
  if (processor_) processor_->Close();
  // Watchers are notified after closed_ is set, so they read IsClosed as true.
  UpdatedLocked();
}

std::shared_ptr<observer::Watcher> InputImpl::Watch(int maxRate, const std::string& alias) {
  return observer_->Watch(maxRate, alias);
}

::benchmark::Input InputImpl::SnapshotRecord() const {
  // Every field is read under one lock so the record reflects one state; the system limits come
  // from the user signal.
  MonitoredLock guard(mutex_);
  InputRecordFields f;
  f.id = id_;
  f.type = definition_->Type();
  f.capabilities = capabilities_;
  f.signalID = userSignal_->ID();
  f.rawSignalID = rawSignal_->ID();
  f.alias = alias_;
  f.reversed = reversed_;
  f.divider = divider_;
  f.tareOffset = tareOffset_;
  f.closed = closed_;
  f.userMin = userSignal_->UserMin();
  f.userMax = userSignal_->UserMax();
  f.hasUserMin = userSignal_->HasUserMin();
  f.hasUserMax = userSignal_->HasUserMax();
  f.systemMin = userSignal_->SystemMin();
  f.systemMax = userSignal_->SystemMax();
  return InputRecord(f);
}

}  // namespace thraxel::core
