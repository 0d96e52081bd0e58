#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <vector>

#include "resources/error.h"
#include "resources/sample.h"
#include "services/hardware/protocol/output_target.h"

// The rules for the timed targets of one output: how a new entry may follow
// the pending ones, which pending entries go to the board on a scheduling
// pass, and which have already passed on the PC's clock.
namespace thraxel::gen2 {

using TimedList = std::deque<protocol::TimedOutputTargetPtr>;

// Two timed targets of one output are at least this far apart.
inline constexpr std::chrono::milliseconds kMinSequenceSpacing{1};
// Entries are uploaded when they fall between these two offsets from the
// estimated board time (both ends excluded).
inline constexpr std::chrono::milliseconds kUploadWindowStart{10};
inline constexpr std::chrono::milliseconds kUploadWindowEnd{1000};
// At most this many entries per upload message and output.
inline constexpr std::size_t kMaxUploadEntries = 100;

// Whether an entry at `time` may be appended after the output's pending
// entries (`pending`, not yet uploaded) and its local entries (`local`, not yet
// played back): at least 1 ms after the last of each. Fails with "cannot append
// sequence as timestamps would not be ordered with previous sequence".
Status CheckSequenceOrder(const TimedList& pending, const TimedList& local, resources::TimePoint time);

// One scheduling pass over an output's pending entries.
struct UploadPlan {
  std::vector<protocol::TimedOutputTargetPtr> upload;   // inside the window, at most 100, in order
  TimedList pending;                                    // the new pending list, in order
  std::vector<protocol::TimedOutputTargetPtr> expired;  // at or before the window's start: dropped
};

// Splits `sequence` for the estimated board time `BoardTime`.
UploadPlan PlanUpload(TimedList sequence, resources::TimePoint BoardTime);

// Removes and returns, in order, the local entries whose time is not after `now`.
std::vector<protocol::TimedOutputTargetPtr> TakeDue(TimedList& local, resources::TimePoint now);

}  // namespace thraxel::gen2
