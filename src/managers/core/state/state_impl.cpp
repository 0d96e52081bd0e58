/*
 * Keeps the core state behind one mutex: each setter changes its field under the lock, then, after
 * releasing it, raises the atomic flag and calls the hook, so the hook never runs while the lock
 * is held.
 */
#include "managers/core/state/state_impl.h"

#include <utility>

#include "resources/log.h"

namespace thraxel::core {

StateImpl::StateImpl(std::function<void()> changed) : changedHook_(std::move(changed)) {}

CutoffConditionPtr StateImpl::Cutoff() const {
  MonitoredLock guard(mutex_);
  return cutoff_;
}

bool StateImpl::Debug() const {
  MonitoredLock guard(mutex_);
  return debug_;
}

bool StateImpl::Developer() const {
  MonitoredLock guard(mutex_);
  return developer_;
}

bool StateImpl::SensorsTaring() const {
  MonitoredLock guard(mutex_);
  return sensorsTaring_;
}

bool StateImpl::CutoffsDisabled() const {
  MonitoredLock guard(mutex_);
  return cutoffsDisabled_;
}

resources::TimePoint StateImpl::ActionSequenceRunningUntil() const {
  MonitoredLock guard(mutex_);
  return actionSequenceRunningUntil_;
}

void StateImpl::SetCutoff(CutoffConditionPtr condition) {
  LOG("Setting cutoff");
  {
    MonitoredLock guard(mutex_);
    cutoff_ = std::move(condition);
  }
  Changed();
}

bool StateImpl::SetCutoffIfNone(CutoffConditionPtr condition) {
  {
    MonitoredLock guard(mutex_);
    // The check and the store share one lock hold, so of two racing callers only the first stores
    // its condition.
    if (cutoff_) return false;
    cutoff_ = std::move(condition);
  }
  LOG("Setting cutoff");
  Changed();
  return true;
}

template <typename T>
void StateImpl::Store(T& field, T value) {
  {
    MonitoredLock guard(mutex_);
    // An equal value returns before Changed, so rewriting the same value wakes no one.
    if (field == value) return;
    field = value;
  }
  Changed();
}

void StateImpl::SetDebug(bool debug) { Store(debug_, debug); }
void StateImpl::SetDeveloper(bool developer) { Store(developer_, developer); }
void StateImpl::SetSensorsTaring(bool taring) { Store(sensorsTaring_, taring); }
void StateImpl::SetCutoffsDisabled(bool disabled) { Store(cutoffsDisabled_, disabled); }
void StateImpl::SetActionSequenceRunningUntil(resources::TimePoint until) { Store(actionSequenceRunningUntil_, until); }

bool StateImpl::StartTaring() {
  {
    MonitoredLock guard(mutex_);
    if (sensorsTaring_) return false;
    sensorsTaring_ = true;
  }
  Changed();
  return true;
}

void StateImpl::ExpireActionSequence(resources::TimePoint now) {
  {
    MonitoredLock guard(mutex_);
    // Example: with the end at t=10 and now=12 the end resets to zero; with now=10 it stays, since
    // it must lie strictly before now.
    if (actionSequenceRunningUntil_ == resources::kZeroTimePoint || actionSequenceRunningUntil_ >= now) return;
    actionSequenceRunningUntil_ = resources::kZeroTimePoint;
  }
  Changed();
}

// Exchange reads and clears in one step, so a change raised between a read and a clear cannot be
// lost.
bool StateImpl::TakeChanged() { return changed_.exchange(false); }

void StateImpl::Changed() {
  // The flag is set before the hook runs, so a loop woken by the hook finds it set.
  changed_.store(true);
  if (changedHook_) changedHook_();
}

}  // namespace thraxel::core
