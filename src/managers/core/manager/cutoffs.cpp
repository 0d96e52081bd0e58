#include <algorithm>
#include <memory>
#include <utility>

#include "managers/core/manager/manager_impl.h"
#include "resources/log.h"
#include "resources/one_shot_event.h"

namespace thraxel::core {

namespace {
constexpr const char* kCutoffAlreadySet = "cannot trigger a new cutoff, as there is one already set";
}  // namespace

Status ManagerImpl::TriggerCutoff(CutoffSource source, std::optional<signal::Fuse> fuse) {
  std::vector<OutputPtr> activated;
  {
    std::unique_lock gate(targetGate_);
    if (state_->Cutoff()) return Error(kCutoffAlreadySet);
    {
      MonitoredLock guard(mutex_);
      for (const auto& [path, board] : boards_) {
        if (!board->Ready()) continue;
        for (OutputPtr& output : board->ActivatedOutputs()) activated.push_back(std::move(output));
      }
    }
    if (activated.empty()) return OkStatus();
    if (state_->CutoffsDisabled()) {
      LOG("DEV MODE: cutoffs disabled, NOT cutting off");
      return OkStatus();
    }
    if (!state_->SetCutoffIfNone(std::make_shared<const CutoffCondition>(source, std::move(fuse)))) {
      return Error(kCutoffAlreadySet);
    }
  }
  LOG("Cutoff!");

  // Every activated output is driven back even when one of them refuses: a
  // refusing output must not leave the others running.
  Status first;
  for (const OutputPtr& output : activated) {
    protocol::OutputTargetPtr cutoff = output->Cutoff();
    if (!cutoff) continue;
    Status st = output->SetOutputTarget(cutoff->Active(), cutoff->Value(), cutoff->RateLimit());
    if (!st) {
      LOG("{}", st.Message());
      if (first) first = st;
    }
  }
  Status cleared = ClearActionSequence();
  if (!first) return first;
  return cleared;
}

void ManagerImpl::TriggerCutoffLater(CutoffSource source, std::optional<signal::Fuse> fuse) {
  if (source == CutoffSource::Signal) {
    // One queued at a time: while it waits, later polls would only repeat it.
    if (signalTriggerQueued_.exchange(true)) return;
    cutoffWorker_->Post([this, fuse = std::move(fuse)] {
      signalTriggerQueued_.store(false);
      // A second trigger while a cutoff is set simply fails: not worth a line.
      (void)TriggerCutoff(CutoffSource::Signal, fuse);
    });
    return;
  }
  cutoffWorker_->Post([this, source, fuse = std::move(fuse)] {
    if (Status st = TriggerCutoff(source, fuse); !st) LOG("{}", st.Message());
  });
}

void ManagerImpl::PollCutoffs() {
  std::lock_guard poll(pollMutex_);
  if (state_->CutoffsDisabled()) {
    // The fuses are not read: they stay set for when cutoffs are enabled again.
    std::lock_guard lock(conditionsMutex_);
    cutoffConditions_.clear();
    return;
  }
  std::vector<signal::Fuse> fuses = options_.signals->ReadAndClearFuses();
  if (!fuses.empty() && !state_->Cutoff()) TriggerCutoffLater(CutoffSource::Signal, fuses.front());
  // During a cutoff, a signal still out of range keeps its condition even when
  // no new sample arrived since the last poll: clearing must wait until it is
  // back in range. (Without a cutoff the fuses alone say what tripped.)
  std::vector<signal::Fuse> stillOut;
  if (state_->Cutoff()) stillOut = options_.signals->OutOfRangeNow();
  for (signal::Fuse& now : stillOut) {
    const auto id = now.Sample().SignalID();
    if (std::none_of(fuses.begin(), fuses.end(), [&](const signal::Fuse& f) { return f.Sample().SignalID() == id; })) {
      fuses.push_back(std::move(now));
    }
  }
  std::vector<CutoffCondition> conditions;
  conditions.reserve(fuses.size());
  for (signal::Fuse& fuse : fuses) conditions.emplace_back(CutoffSource::Signal, std::move(fuse));
  std::lock_guard lock(conditionsMutex_);
  cutoffConditions_ = std::move(conditions);
}

std::vector<CutoffCondition> ManagerImpl::CutoffConditions() {
  std::lock_guard lock(conditionsMutex_);
  return cutoffConditions_;
}

Status ManagerImpl::TriggerManualCutoff() { return TriggerCutoff(CutoffSource::Manual, std::nullopt); }

Status ManagerImpl::ClearCutoff() {
  if (!state_->Cutoff()) return Error("no cutoff to clear");
  // Judge the signals as they are now, not as the last poll saw them: an
  // out-of-range sample that arrived since then must keep the cutoff.
  PollCutoffs();
  MonitoredLock guard(mutex_);
  {
    std::lock_guard lock(conditionsMutex_);
    if (!cutoffConditions_.empty()) return Error("cannot clear cutoff due to active cutoff conditions");
  }
  state_->SetCutoff(nullptr);
  return OkStatus();
}

Status ManagerImpl::SetCutoffsDisabled(bool disabled) {
  MonitoredLock guard(mutex_);
  if (!state_->Developer()) return Error("cutoffs can only be disabled in developer mode");
  state_->SetCutoffsDisabled(disabled);
  if (disabled) state_->SetCutoff(nullptr);
  return OkStatus();
}

void ManagerImpl::Clients(bool connected) {
  bool lost = false;
  {
    std::lock_guard lock(clientsMutex_);
    if (connected != hasClient_) LOG(connected ? "A client is connected." : "No client connected.");
    lost = hasClient_ && !connected;
    hasClient_ = connected;
  }
  // Called from the presence ticker on the scheduler: the outputs are driven
  // from the cutoff worker.
  if (lost) TriggerCutoffLater(CutoffSource::NoClient, std::nullopt);
}

void ManagerImpl::WaitForCutoffWorker() {
  auto done = std::make_shared<OneShotEvent>();
  cutoffWorker_->Post([done] { done->Set(); });
  done->Wait();
}

}  // namespace thraxel::core
