#pragma once

#include <atomic>
#include <functional>

#include "managers/core/state/state.h"
#include "resources/monitored_mutex.h"

namespace thraxel::core {

// The core state with its setters. Every change sets a flag and calls the
// wake-up given at construction; the owner's loop takes the flag with
// TakeChanged. Neither ever waits for the owner, so a setter may be called
// while the caller holds its own locks; several changes may be taken as one.
// The state's lock is innermost: no call is made while it is held.
class StateImpl final : public State {
 public:
  // `changed` must return promptly and must not call back into the state.
  explicit StateImpl(std::function<void()> changed = nullptr);

  CutoffConditionPtr Cutoff() const override;
  bool Debug() const override;
  bool Developer() const override;
  bool SensorsTaring() const override;
  bool CutoffsDisabled() const override;
  resources::TimePoint ActionSequenceRunningUntil() const override;

  // Logs "Setting cutoff", stores the condition (nullptr: none) and always
  // reports a change.
  void SetCutoff(CutoffConditionPtr condition);
  // SetCutoff when no cutoff is in force; false (and nothing changes) when one
  // is, so that two concurrent triggers cannot both set theirs.
  bool SetCutoffIfNone(CutoffConditionPtr condition);

  // Each reports a change only when the value differs from the stored one.
  void SetDebug(bool debug);
  void SetDeveloper(bool developer);
  void SetSensorsTaring(bool taring);
  void SetCutoffsDisabled(bool disabled);
  void SetActionSequenceRunningUntil(resources::TimePoint until);

  // Sets the taring flag when it is clear; false when a tare is running.
  bool StartTaring();
  // Resets the sequence end to none when it is set and lies before `now`.
  void ExpireActionSequence(resources::TimePoint now);

  // True once after one or more changes since the last call.
  bool TakeChanged();

 private:
  // Call after releasing the lock when the guarded update changed something.
  void Changed();
  template <typename T>
  void Store(T& field, T value);

  const std::function<void()> changedHook_;
  std::atomic<bool> changed_{false};

  mutable MonitoredMutex mutex_;
  CutoffConditionPtr cutoff_;
  bool debug_ = false;
  bool developer_ = false;
  bool sensorsTaring_ = false;
  bool cutoffsDisabled_ = false;
  resources::TimePoint actionSequenceRunningUntil_ = resources::kZeroTimePoint;
};

}  // namespace thraxel::core
