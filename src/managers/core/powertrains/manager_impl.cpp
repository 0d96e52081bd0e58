/*
 * Implements the powertrains manager over eight PowertrainImpl objects that share one
 * configuration, one transformations manager, one mapping registry and one derived-transformation
 * publisher. Each public operation checks the powertrain number and its arguments, pre-checks in
 * the registry whether a source or output is taken elsewhere, then hands the change to the
 * powertrain, which makes the binding claim itself. As IoListener it passes each new input to all
 * powertrains. For each new output it subscribes a close watch, lets powertrains restore
 * configured mappings, and may give powertrain 1 an ESC throttle. NewPowertrainsManager constructs
 * the manager and calls Start before returning it.
 */
#include "managers/core/powertrains/manager_impl.h"

#include <algorithm>

#include "resources/log.h"

namespace thraxel::core {
namespace {

// The maximum rate passed to each powertrain's Watch when forwarding its changes to
// options_.changed.
constexpr int kForwardRate = 5;
// Compared with std::string::size, so the limit counts bytes; a multi-byte UTF-8 title holds fewer
// than 50 characters.
constexpr std::size_t kMaxComponentTitleBytes = 50;

// A numeric comparison: any value from VoltageHVInput to RotationSpeedFrequency inclusive passes.
bool ValidSlot(PowertrainInputType slot) {
  return slot >= PowertrainInputType::VoltageHVInput && slot <= PowertrainInputType::RotationSpeedFrequency;
}

bool ValidComponent(PowertrainComponentType type) {
  return type >= PowertrainComponentType::ESC && type <= PowertrainComponentType::PowerSource;
}

}  // namespace

PowertrainsManagerImpl::PowertrainsManagerImpl(PowertrainShared shared, PowertrainsOptions options)
    : shared_(std::move(shared)), options_(std::move(options)) {
  // Ids run from 1 to kPowertrainCount and sit at index id-1, the same mapping Find uses.
  for (PowertrainID id = 1; id <= kPowertrainCount; ++id) {
    powertrains_.at(static_cast<std::size_t>(id - 1)) = std::make_shared<PowertrainImpl>(id, shared_);
  }
}

PowertrainsManagerImpl::~PowertrainsManagerImpl() {
  std::vector<std::unique_ptr<observer::Subscription>> followers;
  std::map<const core::Output*, std::unique_ptr<observer::Subscription>> closeWatches;
  {
    std::lock_guard lock(subscriptionsMutex_);
    // Once stopped_ is set, an OutputCreated still running drops its new close watch instead of
    // storing it. The subscriptions are moved into locals and destroyed when the destructor
    // returns, after the lock is released.
    stopped_ = true;
    followers.swap(followers_);
    closeWatches.swap(closeWatches_);
  }
  // Destroying them waits for runs in progress; outside the lock, which the
  // output close watches take.
}

void PowertrainsManagerImpl::Start() {
  // Extra inputs are claimed for every powertrain before any follower is subscribed. A
  // configuration read error or a clash is logged, and that powertrain's registry entry keeps no
  // extra inputs.
  for (const auto& pt : powertrains_) {
    // Extra inputs live in the configuration only; the registry learns them
    // now so that nothing else takes them before their inputs appear.
    auto extras = shared_.config->PowertrainExtraInputs(pt->ID());
    if (!extras.ok()) {
      LOG("{}", extras.error().Message());
    } else if (!shared_.registry->ClaimExtraInputs(pt->ID(), *extras)) {
      LOG("this input is already mapped somewhere else");
    }
  }
  std::lock_guard lock(subscriptionsMutex_);
  for (const auto& pt : powertrains_) {
    // The followers capture weak pointers, so a notification that arrives after the powertrain is
    // gone does nothing.
    std::weak_ptr<PowertrainImpl> weak = pt;
    // Any change to the transformation list reruns the powertrain's update. The update rebuilds
    // the derived set and, when the set is unchanged, writes the snapshot and notifies watchers.
    followers_.push_back(shared_.transformations->WatchTransformations()->Subscribe([weak] {
      if (auto p = weak.lock()) p->Update();
    }));
    if (options_.changed) {
      // Only subscribed when a changed callback was given; the callback receives the powertrain
      // itself, rate-limited by kForwardRate.
      followers_.push_back(pt->Watch(kForwardRate, "corePowertrain")->Subscribe([weak, changed = options_.changed] {
        if (auto p = weak.lock()) changed(p);
      }));
    }
  }
}

Result<std::shared_ptr<PowertrainImpl>> PowertrainsManagerImpl::Find(PowertrainID id) const {
  // Ids outside 1..kPowertrainCount, including 0 and negatives, are refused before any indexing.
  if (id < 1 || id > kPowertrainCount) return Error("invalid powertrain id");
  return powertrains_.at(static_cast<std::size_t>(id - 1));
}

std::vector<PowertrainPtr> PowertrainsManagerImpl::Powertrains() const {
  return {powertrains_.begin(), powertrains_.end()};
}

Result<PowertrainPtr> PowertrainsManagerImpl::Powertrain(PowertrainID id) const {
  auto pt = Find(id);
  if (!pt.ok()) return pt.error();
  return PowertrainPtr(*pt);
}

bool PowertrainsManagerImpl::SourceMappedAnywhere(const resources::SignalSource& source) const {
  // Every powertrain sees the same inputs and transformations, so the first
  // one answers for all whether the source is available.
  return shared_.registry->SourceMapped(source) && powertrains_.front()->SourceAvailable(source);
}

Status PowertrainsManagerImpl::SetPowertrainInput(PowertrainID id, PowertrainInputType slot,
                                                  std::optional<resources::SignalSource> source) {
  auto pt = Find(id);
  if (!pt.ok()) return pt.error();
  if (!ValidSlot(slot)) return Error("invalid powertrain input type");
  // The pre-check is skipped when the slot already holds this source, so setting it again does not
  // clash with itself. An empty source, which clears the slot, is never checked.
  if (!(*pt)->SlotHolds(slot, source) && source && SourceMappedAnywhere(*source))
    return Error("this input is already mapped somewhere else");
  // SetInput checks again when it claims the slot in the registry, so a race between two
  // powertrains is still caught there.
  return (*pt)->SetInput(slot, source);
}

Status PowertrainsManagerImpl::RemovePowertrainInput(PowertrainID id, PowertrainInputType slot) {
  auto pt = Find(id);
  if (!pt.ok()) return pt.error();
  if (!ValidSlot(slot)) return Error("invalid powertrain input type");
  return (*pt)->SetInput(slot, std::nullopt);
}

Status PowertrainsManagerImpl::SetPowertrainOutput(PowertrainID id, const OutputID& output) {
  auto pt = Find(id);
  if (!pt.ok()) return pt.error();
  // Without an outputExists callback every OutputID passes here; the powertrain still refuses
  // outputs it has not seen through OutputCreated.
  if (options_.outputExists && !options_.outputExists(output)) return Error("invalid OutputID");
  if (shared_.registry->OutputMapped(output)) return Error("this output is already mapped somewhere else");
  return (*pt)->SetOutput(output);
}

Status PowertrainsManagerImpl::RemovePowertrainOutput(PowertrainID id) {
  auto pt = Find(id);
  if (!pt.ok()) return pt.error();
  (*pt)->RemoveOutput();
  return OkStatus();
}

Status PowertrainsManagerImpl::SetPowertrainExtraInputs(PowertrainID id,
                                                        const std::vector<resources::SignalSource>& sources) {
  auto pt = Find(id);
  if (!pt.ok()) return pt.error();
  // Only sources that are not already among this powertrain's available extra inputs are checked.
  // Example: current {A}, request {A, B} checks B only.
  const auto current = (*pt)->ExtraInputs();
  for (const auto& s : sources) {
    if (std::find(current.begin(), current.end(), s) != current.end()) continue;
    if (SourceMappedAnywhere(s)) return Error("this input is already mapped somewhere else");
  }
  return (*pt)->SetExtraInputs(sources);
}

Status PowertrainsManagerImpl::SetPowertrainExtraOutputs(PowertrainID id, const std::vector<OutputID>& outputs) {
  auto pt = Find(id);
  if (!pt.ok()) return pt.error();
  // Same rule as for extra inputs: an output this powertrain already lists is not checked against
  // the registry.
  const auto current = (*pt)->ExtraOutputs();
  for (const auto& o : outputs) {
    if (std::find(current.begin(), current.end(), o) != current.end()) continue;
    if (shared_.registry->OutputMapped(o)) return Error("this output is already mapped somewhere else");
  }
  return (*pt)->SetExtraOutputs(outputs);
}

Status PowertrainsManagerImpl::SetPowertrainComponentTitle(PowertrainID id, PowertrainComponentType type,
                                                           const std::string& title) {
  auto pt = Find(id);
  if (!pt.ok()) return pt.error();
  if (!ValidComponent(type)) return Error("invalid component type");
  if (title.size() > kMaxComponentTitleBytes) return Error("component name exceeds 50 characters");
  (*pt)->SetComponentTitle(type, title);
  return OkStatus();
}

Status PowertrainsManagerImpl::ClearPowertrain(PowertrainID id) {
  auto pt = Find(id);
  if (!pt.ok()) return pt.error();
  (*pt)->Clear();
  return OkStatus();
}

void PowertrainsManagerImpl::InputCreated(InputPtr input) {
  // Each powertrain keeps its own map of available inputs, so every one of them is told.
  for (const auto& pt : powertrains_) pt->InputCreated(input);
}

void PowertrainsManagerImpl::OutputCreated(OutputPtr output) {
  {
    // Weak pointers mean that once either the manager or the output is gone, a notification does
    // nothing.
    std::weak_ptr<PowertrainsManagerImpl> self = weak_from_this();
    std::weak_ptr<core::Output> weakOutput = output;
    auto subscription = output->Watch(0, "powertrainsOutput")->Subscribe([self, weakOutput] {
      auto m = self.lock();
      auto o = weakOutput.lock();
      // Only a notification that finds the output closed acts; any other change to the output is
      // ignored here.
      if (m && o && o->IsClosed()) m->OutputMaybeClosed(o);
    });
    std::lock_guard lock(subscriptionsMutex_);
    // After the destructor has run, the subscription is destroyed on return, and the output is
    // never offered to the powertrains.
    if (stopped_) return;
    closeWatches_[output.get()] = std::move(subscription);
  }

  bool restored = false;
  // Every powertrain is asked. Once one has restored the output as its configured throttle,
  // restored makes the later ones skip their extra-output restore.
  for (const auto& pt : powertrains_) {
    if (pt->OutputCreated(output, restored)) restored = true;
  }
  // Automatic mapping applies only to an ESC output that no powertrain restored from its
  // configuration.
  if (restored || output->Type() != protocol::OutputType::ESC) return;
  const auto configured = shared_.config->PowertrainThrottleOutput(1);
  // A configured throttle for powertrain 1 blocks automatic mapping, even if that output has not
  // appeared yet. An empty BoardID counts as no throttle configured.
  if (configured && !configured->BoardID.empty()) return;
  // TakeThrottleIfNone keeps an open throttle in place. So only the first open ESC to appear is
  // taken, or one that appears after the throttle closed.
  powertrains_.front()->TakeThrottleIfNone(output);
}

void PowertrainsManagerImpl::OutputMaybeClosed(const OutputPtr& output) {
  // The powertrains drop the output before its watch is removed. A second close notification finds
  // no entry and returns.
  for (const auto& pt : powertrains_) pt->OutputClosed(output);
  std::unique_ptr<observer::Subscription> done;
  {
    std::lock_guard lock(subscriptionsMutex_);
    auto it = closeWatches_.find(output.get());
    if (it == closeWatches_.end()) return;
    done = std::move(it->second);
    closeWatches_.erase(it);
  }
  // Called from inside the subscription's own run: it ends with this run.
  done.reset();
}

// The signals service is not used here.
std::shared_ptr<PowertrainsManager> NewPowertrainsManager(std::shared_ptr<signal::Service> /*signals*/,
                                                          std::shared_ptr<config::Service> config,
                                                          std::shared_ptr<recording::Service> tests,
                                                          std::shared_ptr<TransformationsManager> transformations,
                                                          PowertrainsOptions options) {
  LOG("Creating powertrains");
  Scheduler& scheduler = options.scheduler != nullptr ? *options.scheduler : Scheduler::Shared();
  // The registry created here is shared by all eight powertrains, which is how one powertrain sees
  // another's mappings.
  PowertrainShared shared{
      .config = std::move(config),
      .tests = std::move(tests),
      .transformations = transformations,
      .registry = std::make_shared<MappingRegistry>(),
      .publisher = std::make_shared<DerivedPublisher>(transformations, scheduler),
  };
  auto manager = std::make_shared<PowertrainsManagerImpl>(std::move(shared), std::move(options));
  // Start runs before the manager is returned, so extra inputs are claimed before the returned
  // pointer can deliver any input or output notification.
  manager->Start();
  return manager;
}

}  // namespace thraxel::core
