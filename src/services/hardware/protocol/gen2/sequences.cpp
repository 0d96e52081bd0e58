/*
 * Implements the per-output timing rules declared alongside. CheckSequenceOrder compares a new
 * time with the tail of both lists. PlanUpload splits pending entries around the estimated board
 * time. TakeDue drains local entries whose time has come. The functions share no state; the caller
 * owns the lists.
 */
#include "services/hardware/protocol/gen2/sequences.h"

#include <utility>

namespace thraxel::gen2 {

Status CheckSequenceOrder(const TimedList& pending, const TimedList& local, resources::TimePoint time) {
  // Only the last entry of each list is compared, so each list is taken as already sorted. An
  // empty list never blocks. A time before the tail gives a negative difference and also fails:
  // with the tail at 100 ms, 100.5 ms fails.
  const auto tooClose = [&](const TimedList& list) {
    return !list.empty() && time - list.back()->Timestamp() < kMinSequenceSpacing;
  };
  if (tooClose(pending) || tooClose(local)) {
    return Error("cannot append sequence as timestamps would not be ordered with previous sequence");
  }
  return OkStatus();
}

// Each entry lands in exactly one list and keeps its order. For board time B, an entry at B+10 ms
// expires. One at B+500 ms uploads while fewer than 100 are taken. One at B+1000 ms, or past the
// cap, stays pending.
UploadPlan PlanUpload(TimedList sequence, resources::TimePoint BoardTime) {
  const resources::TimePoint windowStart = BoardTime + kUploadWindowStart;
  const resources::TimePoint windowEnd = BoardTime + kUploadWindowEnd;
  UploadPlan plan;
  for (auto& entry : sequence) {
    const resources::TimePoint t = entry->Timestamp();
    if (t <= windowStart) {
      plan.expired.push_back(std::move(entry));
    } else if (t < windowEnd && plan.upload.size() < kMaxUploadEntries) {
      plan.upload.push_back(std::move(entry));
    } else {
      plan.pending.push_back(std::move(entry));
    }
  }
  return plan;
}

std::vector<protocol::TimedOutputTargetPtr> TakeDue(TimedList& local, resources::TimePoint now) {
  std::vector<protocol::TimedOutputTargetPtr> due;
  // An entry exactly at `now` is due.
  while (!local.empty() && local.front()->Timestamp() <= now) {
    due.push_back(std::move(local.front()));
    local.pop_front();
  }
  return due;
}

}  // namespace thraxel::gen2
