/*
 * Validates, starts and clears timed action sequences. SetActionSequence checks the sequence under
 * the manager's lock, then marks it running in the state, hands its sample times to the recorder
 * and sends each board its own targets; on refusal it clears instead. ClearActionSequenceLater
 * runs a clear on the cutoff worker, and ExpireActionSequence lets the state end a finished
 * sequence using the current time.
 */
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "managers/core/manager/manager_impl.h"
#include "resources/duration_format.h"
#include "resources/log.h"
#include "resources/time_point.h"

namespace thraxel::core {

namespace {

using namespace std::chrono_literals;

// Writes seconds and nanoseconds zero-padded to nine digits, e.g. 12 s and 500 ns gives
// "12.000000500".
std::string FormatTime(resources::TimePoint time) {
  const resources::UnixTime unix = resources::ToUnixTime(time);
  return fmt::format("{}.{:09d}", unix.seconds, unix.nanos);
}

}  // namespace

Status ManagerImpl::SetActionSequence(const std::vector<TimedAction>& sequence) {
  Status result = ValidateAndStartSequence(sequence);
  if (result) return result;
  // A refused sequence also stops the one running before, and withdraws what
  // of this one already reached the recorder or a board.
  Status cleared = ClearActionSequence();
  // A successful clear, or a no-op one when nothing was running, keeps the validation error as the
  // result; only a failed clear replaces it.
  if (cleared) return result;
  LOG("Setting the action sequence failed: {}", result.Message());
  LOG("Clearing the action sequence after that failed too: {}", cleared.Message());
  return cleared;
}

Status ManagerImpl::ValidateAndStartSequence(const std::vector<TimedAction>& sequence) {
  MonitoredLock guard(mutex_);
  if (state_->Cutoff()) return Error("cannot set a sequence while a cutoff condition is present");
  if (sequence.empty()) return Error("sequence cannot be empty");
  if (sequence.size() > kMaxSequenceActions) return Error("sequence cannot exceed 10000 steps");

  const resources::TimePoint now = Now();
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    const TimedAction& action = sequence[i];
    if (action.time == resources::kZeroTimePoint) return Error("timestamps cannot be zero");
    // A time equal to now passes; only strictly earlier times are refused.
    if (action.time < now) {
      return Error(
          "timestamps must be in the future. It is recommended to set a sequence at least one second in the future");
    }
    if (i > 0) {
      const resources::TimePoint last = sequence[i - 1].time;
      const std::chrono::nanoseconds diff = action.time - last;
      // Equal or decreasing times land here, e.g. two actions both at 5.000 s give diff 0.
      if (diff <= 0ns) {
        LOG("Timed action failed because (index, lastTime, timestamp, diff):");
        LOG("{}", i);
        LOG("{}", FormatTime(last));
        LOG("{}", FormatTime(action.time));
        LOG("{}", FormatDuration(diff));
        return Error("timed actions should be in incrementing timestamp order");
      }
      // E.g. actions at 1.0000 s and 1.0005 s give a diff of 0.5 ms, which is positive but refused
      // here.
      if (diff < 1ms) return Error("timed actions should have at least 1 ms delay between them");
    }
    for (std::size_t j = 0; j < action.targets.size(); ++j) {
      const OutputID& output = action.targets[j].output;
      // Only neighbouring targets are compared, so outputs A, B, A pass this check.
      if (j > 0 && output == action.targets[j - 1].output) return Error("duplicate output id for same action");
      // Boards are never removed from boards_, so any board ever registered passes, ready or not.
      if (!boards_.contains(output.BoardID)) return Error("cannot find requested board: " + output.BoardID);
    }
  }

  // A clear requested by an earlier target change must not clear this one.
  events_->SequenceStarted();
  // The last action is the latest, since times were checked to strictly increase.
  state_->SetActionSequenceRunningUntil(sequence.back().time);

  std::vector<resources::TimePoint> sampleTimes;
  for (const TimedAction& action : sequence) {
    if (action.takeSample) sampleTimes.push_back(action.time);
  }
  if (auto recorder = options_.tests->Recorder()) {
    if (Status st = recorder->TakeSamplesSequence(sampleTimes); !st) return st;
  }

  // Keyed by board path, so boards get their lists in path order, each list in action order.
  std::map<std::string, std::vector<protocol::TimedOutputTargetPtr>> perBoard;
  for (const TimedAction& action : sequence) {
    for (const SequenceTarget& target : action.targets) {
      perBoard[target.output.BoardID].push_back(protocol::NewTimedOutputTarget(
          action.time,
          protocol::NewOutputTarget(target.output.OutputID, target.active, target.value, target.rateLimit)));
    }
  }
  for (auto& [path, targets] : perBoard) {
    // Cannot throw: every board ID was checked above under the same lock.
    hardware::BoardPtr board = boards_.at(path)->Hardware();
    if (Status st = board->SetOutputTargetSequence(std::move(targets)); !st) return st;
  }
  return OkStatus();
}

Status ManagerImpl::ClearActionSequence() {
  MonitoredLock guard(mutex_);
  // A zero end time means no sequence is running, so the recorder and boards are left alone.
  if (state_->ActionSequenceRunningUntil() == resources::kZeroTimePoint) return OkStatus();
  if (auto recorder = options_.tests->Recorder()) recorder->ClearSamplesSequence();
  for (const auto& [path, board] : boards_) {
    if (!board->Ready()) continue;
    // The first failing board stops the loop, and the state still shows the sequence as running.
    if (Status st = board->ClearOutputTargetSequence(); !st) return st;
  }
  state_->SetActionSequenceRunningUntil(resources::kZeroTimePoint);
  return OkStatus();
}

void ManagerImpl::ClearActionSequenceLater(uint64_t requestedAtSequence) {
  cutoffWorker_->Post([this, requestedAtSequence] {
    // A sequence started after the request is not the one it meant.
    if (events_->SequencesStarted() != requestedAtSequence) return;
    if (Status st = ClearActionSequence(); !st) LOG("{}", st.Message());
  });
}

void ManagerImpl::ExpireActionSequence() { state_->ExpireActionSequence(Now()); }

}  // namespace thraxel::core
