/*
 * Implements a core output on top of a board output. MakeOutput derives a cutoff and user range
 * from the board's current protocol, sends any saved protocol to the board and parks the rest of
 * the saved record in pending_, then starts a follower on the board output's watcher. Each
 * follower step rechecks the protocol and applies the pending record once the board reports the
 * saved protocol. It then revalidates the current target, saves and notifies. Setters validate
 * under the mutex; accepted target and protocol changes also ask the change sink to clear the
 * action sequence.
 */
#include "managers/core/io/output_impl.h"

#include <utility>

#include "benchmark/benchmark.pb.h"
#include "managers/core/io/output_validation.h"
#include "managers/core/io/snapshot_records.h"
#include "resources/log.h"
#include "services/config/service.h"

namespace thraxel::core {

namespace {

// The standard PWM protocols (50 Hz to 500 Hz) get the usual 1000-2000 µs range.
bool IsStandardPwm(protocol::OutputProtocolType p) {
  // Relies on the standard PWM enumerators lying contiguously from 50 Hz to 500 Hz in the enum.
  const auto v = static_cast<int32_t>(p);
  return v >= static_cast<int32_t>(protocol::OutputProtocolType::StandardPwm50Hz) &&
         v <= static_cast<int32_t>(protocol::OutputProtocolType::StandardPwm500Hz);
}

}  // namespace

OutputImpl::OutputImpl(std::string boardPath, protocol::OutputDefinitionPtr definition, hardware::BoardPtr board,
                       InputPtr input, std::shared_ptr<config::Service> config, std::shared_ptr<ChangeSink> changes)
    : id_{std::move(boardPath), definition->ID()},
      definition_(std::move(definition)),
      board_(std::move(board)),
      boardOutput_(board_->Output(definition_->ID())),
      input_(std::move(input)),
      config_(std::move(config)),
      changes_(std::move(changes)),
      observer_(observer::NewObservable()) {}

Result<std::shared_ptr<OutputImpl>> MakeOutput(const std::string& boardPath, protocol::OutputDefinitionPtr definition,
                                               hardware::BoardPtr board, InputPtr input,
                                               std::shared_ptr<config::Service> config,
                                               std::shared_ptr<ChangeSink> changes) {
  auto output = std::make_shared<OutputImpl>(boardPath, std::move(definition), std::move(board), std::move(input),
                                             std::move(config), std::move(changes));
  {
    MonitoredLock guard(output->mutex_);
    // Runs before the saved record is read, so the output has a cutoff and range for the board's
    // current protocol even with no saved record.
    output->CheckProtocolLocked();
  }
  const auto number = static_cast<int32_t>(output->id_.OutputID.Value());
  if (auto saved = output->config_->OutputConfig(config::OutputID{boardPath, number})) {
    {
      MonitoredLock guard(output->mutex_);
      output->alias_ = saved->Alias();
    }
    // Sent outside the lock; if the board refuses the saved protocol, MakeOutput returns the error
    // and no output.
    Status s = output->board_->SetOutputProtocol(output->id_.OutputID,
                                                 static_cast<protocol::OutputProtocolType>(saved->Protocol()));
    if (!s.ok()) return s.error();
    MonitoredLock guard(output->mutex_);
    // The saved range and cutoff wait here because they only fit the saved protocol; Follow
    // applies them once Protocol() reports it.
    output->pending_ = std::move(saved);
  }
  // With no board output nothing follows: Protocol stays Unknown, Target stays null and pending_
  // is never applied.
  if (!output->boardOutput_) {
    LOG("Nil output");
    return output;
  }
  std::weak_ptr<OutputImpl> weak = output;
  // The step holds only a weak pointer; once the output is gone it returns false and the follower
  // ends.
  auto follower = Follower::Start(output->boardOutput_->Watch(), [weak] {
    auto self = weak.lock();
    return self && self->Follow();
  });
  MonitoredLock guard(output->mutex_);
  output->follower_ = std::move(follower);
  return output;
}

bool OutputImpl::Follow() {
  MonitoredLock guard(mutex_);
  if (closed_) return false;
  CheckProtocolLocked();
  if (pending_ && pending_->Protocol() == static_cast<int32_t>(Protocol())) {
    const config::OutputConfig saved = *pending_;
    // Reset before it is applied, so a later step never applies it again, even if SetCutoff fails.
    pending_.reset();
    userMin_ = saved.UserMin();
    userMax_ = saved.UserMax();
    // Released because SetCutoff takes the mutex itself. A Close that happens meanwhile is caught
    // by the closed_ check after relocking.
    guard.Unlock();
    // The restored range is already in place, so the saved cutoff is validated against it. A
    // failure leaves the protocol's default cutoff.
    Status s = SetCutoff(saved.CutoffTargetActive(), saved.CutoffTargetValue(), saved.RateLimit());
    if (!s.ok()) LOG("Error while restoring output config: {}", s.error().Message());
    guard.Lock();
    if (closed_) return false;
  }
  // A failure is logged by the validation; the follower goes on.
  (void)ValidateLocked(Target(), cutoff_, userMin_, userMax_);
  UpdatedLocked();
  return true;
}

void OutputImpl::CheckProtocolLocked() {
  if (closed_) return;
  const protocol::OutputProtocolType protocol = Protocol();
  // A missing cutoff counts as a change, so a protocol whose definition was not found is looked up
  // again at every check.
  const bool changed = protocol != lastProtocol_ || !cutoff_;
  lastProtocol_ = protocol;
  if (!changed) return;
  LOG("Protocol changed, changing user range for output");
  protocol::OutputProtocolDefinitionPtr definition = protocol::FindSupportedProtocol(*definition_, protocol);
  if (!definition) {
    LOG("No protocol definition");
    return;
  }
  // Active, at the protocol's default value, with rate limit 0. A protocol change thus discards
  // any cutoff and user range set for the old protocol.
  cutoff_ = protocol::NewOutputTarget(id_.OutputID, true, definition->Default(), 0);
  // Example: StandardPwm50Hz gets 1000 to 2000 whatever min and max its definition gives; other
  // protocols take the definition's range.
  if (IsStandardPwm(protocol)) {
    userMin_ = 1000;
    userMax_ = 2000;
  } else {
    userMin_ = definition->Min();
    userMax_ = definition->Max();
  }
}

Status OutputImpl::ValidateLocked(const protocol::OutputTargetPtr& target, const protocol::OutputTargetPtr& cutoff,
                                  float userMin, float userMax) const {
  const protocol::OutputProtocolType protocol = Protocol();
  return ValidateOutput(target, cutoff, userMin, userMax, protocol::FindSupportedProtocol(*definition_, protocol),
                        protocol);
}

void OutputImpl::UpdatedLocked() {
  if (!closed_) {
    CheckProtocolLocked();
    const protocol::OutputProtocolType protocol = Protocol();
    // With the Unknown protocol nothing is saved, but watchers are still notified below.
    if (protocol == protocol::OutputProtocolType::Unknown) {
      LOG("{}: skipped saving output configuration as protocol is zero.", id_.BoardID);
    } else if (cutoff_) {
      // Without a cutoff the board runs a protocol the output does not know:
      // there is nothing meaningful to save.
      config_->SetOutputConfig(
          config::OutputConfig(config::OutputID{id_.BoardID, static_cast<int32_t>(id_.OutputID.Value())}, alias_,
                               static_cast<int32_t>(protocol), userMin_, userMax_, cutoff_->Value(), cutoff_->Active(),
                               cutoff_->RateLimit()));
    }
  }
  // Notified even after closing, so watchers see IsClosed turn true.
  observer_->Updated();
}

protocol::OutputProtocolType OutputImpl::Protocol() const {
  return boardOutput_ ? boardOutput_->Protocol() : protocol::OutputProtocolType::Unknown;
}

protocol::OutputTargetPtr OutputImpl::Target() const { return boardOutput_ ? boardOutput_->Target() : nullptr; }

protocol::OutputTargetPtr OutputImpl::Cutoff() const {
  MonitoredLock guard(mutex_);
  return cutoff_;
}

float OutputImpl::UserMin() const {
  MonitoredLock guard(mutex_);
  return userMin_;
}

float OutputImpl::UserMax() const {
  MonitoredLock guard(mutex_);
  return userMax_;
}

std::string OutputImpl::Alias() const {
  MonitoredLock guard(mutex_);
  return alias_;
}

bool OutputImpl::IsClosed() const {
  MonitoredLock guard(mutex_);
  return closed_;
}

bool OutputImpl::Activated() const {
  protocol::OutputTargetPtr target = Target();
  protocol::OutputTargetPtr cutoff = Cutoff();
  // A NaN on either side compares unequal: such an output counts as driven.
  return target && cutoff && target->Active() && !(target->Value() == cutoff->Value());
}

Status OutputImpl::SetOutputTarget(bool active, float value, float rateLimit) {
  // Built outside the lock; validation against the current cutoff and range, and the send, happen
  // under one lock so the range cannot change in between.
  protocol::OutputTargetPtr target = protocol::NewOutputTarget(id_.OutputID, active, value, rateLimit);
  {
    MonitoredLock guard(mutex_);
    if (Status s = ValidateLocked(target, cutoff_, userMin_, userMax_); !s.ok()) return s;
    if (Status s = board_->SetOutputTarget(target); !s.ok()) return s;
  }
  // Requested after the lock is released, and only for a target the board accepted; changes_ may
  // be null.
  if (changes_) changes_->ClearActionSequenceRequested();
  return OkStatus();
}

Status OutputImpl::SetCutoff(bool active, float value, float rateLimit) {
  protocol::OutputTargetPtr cutoff = protocol::NewOutputTarget(id_.OutputID, active, value, rateLimit);
  MonitoredLock guard(mutex_);
  protocol::OutputTargetPtr target = Target();
  if (Status s = ValidateLocked(target, cutoff, userMin_, userMax_); !s.ok()) return s;
  // The cutoff may change only while the output is inactive. The board gets an inactive target
  // with the cutoff's value and rate limit, while the cutoff's own active flag is only stored.
  if (target->Active()) return Error("cannot set cutoff target on an active output");
  if (Status s = board_->SetOutputTarget(protocol::NewOutputTarget(id_.OutputID, false, value, rateLimit)); !s.ok()) {
    return s;
  }
  cutoff_ = std::move(cutoff);
  // Saved here too: a board whose target did not change reports nothing, and
  // the cutoff's active flag would otherwise never reach the configuration.
  UpdatedLocked();
  return OkStatus();
}

Status OutputImpl::SetUserRange(float min, float max) {
  MonitoredLock guard(mutex_);
  // The new range is validated against the current target and cutoff; on failure the old range
  // stays.
  if (Status s = ValidateLocked(Target(), cutoff_, min, max); !s.ok()) return s;
  userMin_ = min;
  userMax_ = max;
  UpdatedLocked();
  return OkStatus();
}

Status OutputImpl::SetOutputProtocol(protocol::OutputProtocolType protocol) {
  // A protocol the board refuses changes nothing here and clears nothing.
  if (Status s = board_->SetOutputProtocol(id_.OutputID, protocol); !s.ok()) return s;
  {
    // The new protocol's range and cutoff apply now, not when the follower
    // next runs: a range given in the same request applies on top of them.
    MonitoredLock guard(mutex_);
    UpdatedLocked();
  }
  if (changes_) changes_->ClearActionSequenceRequested();
  return OkStatus();
}

Status OutputImpl::SetAlias(const std::string& alias) {
  MonitoredLock guard(mutex_);
  alias_ = alias;
  UpdatedLocked();
  return OkStatus();
}

void OutputImpl::Close() {
  std::shared_ptr<Follower> follower;
  {
    MonitoredLock guard(mutex_);
    if (closed_) return;
    closed_ = true;
    // Moved out under the lock and stopped outside it. A step already queued then sees closed_ and
    // returns false.
    follower = std::move(follower_);
    UpdatedLocked();
  }
  if (follower) follower->Stop();
}

std::shared_ptr<observer::Watcher> OutputImpl::Watch(int maxRate, const std::string& alias) {
  return observer_->Watch(maxRate, alias);
}

::benchmark::Output OutputImpl::SnapshotRecord() const {
  // Read before the lock: Protocol() asks the board output and does not use the mutex.
  const protocol::OutputProtocolType protocol = Protocol();
  MonitoredLock guard(mutex_);
  return OutputRecord(id_, input_->ID(), definition_->Type(), alias_, protocol, closed_);
}

}  // namespace thraxel::core
