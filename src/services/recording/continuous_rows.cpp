/*
 * Turns each signal's stored records into a stream of resampled samples, then merges those streams
 * into timestamped rows. SignalRows reads blocks of up to kBlockSamples from its reader and
 * filters each block in place. It relabels every sample with the signal's ID and pushes it through
 * the resampler into a ready queue, which Head, Front and Pop walk. RowMerger asks each signal for
 * its head, finds the earliest timestamp and takes the head from every signal at exactly that
 * time. Signals whose Head returns null are dropped.
 */
#include "services/recording/continuous_rows.h"

#include <algorithm>
#include <utility>

#include "resources/log.h"

namespace thraxel::recording {

SignalRows::SignalRows(resources::SignalID signal, std::unique_ptr<ContinuousDataReader> reader,
                       std::unique_ptr<filters::LowPassFilter> filter, Resampler resampler)
    : signal_(signal), reader_(std::move(reader)), filter_(std::move(filter)), resampler_(resampler) {
  // Room for one full block up front, so the buffer keeps its capacity across blocks.
  read_.reserve(kBlockSamples);
}

bool SignalRows::Refill() {
  ready_.clear();
  next_ = 0;
  // A block can leave ready_ empty, so reading goes on until a sample is ready or the signal has
  // ended.
  while (ready_.empty()) {
    if (ended_) return false;
    read_.clear();
    Result<std::size_t> read = reader_->NextBatch(read_, kBlockSamples);
    if (!read.ok()) {
      LOG("Reading the samples of signal {} ended: {}", signal_, read.Message());
      ended_ = true;  // the samples read before the error still count
    } else if (*read == 0) {
      ended_ = true;
    }
    // The block is still filtered and resampled after a read error or an empty read; only the next
    // pass returns false.
    if (Status filtered = filter_->ProcessSamples(read_); !filtered.ok()) {
      LOG("Filtering the samples of signal {} ended: {}", signal_, filtered.Message());
      ended_ = true;  // the samples before the refused one still count
    }
    for (const resources::Sample& sample : read_) {
      // Every record in the signal's files is the signal's sample.
      resampler_.Push(resources::Sample(signal_, sample.Timestamp(), sample.Active(), sample.Value()), ready_);
    }
  }
  // True only with at least one ready sample, so Head can return &ready_[0].
  return true;
}

// Sorted by signal ID so each row gets its samples in that order.
RowMerger::RowMerger(std::vector<SignalRows> signals) : signals_(std::move(signals)) {
  std::sort(signals_.begin(), signals_.end(),
            [](const SignalRows& a, const SignalRows& b) { return a.Signal() < b.Signal(); });
}

bool RowMerger::Next(RowBlock& rows) {
  bool any = false;
  resources::TimePoint earliest{};
  // Head may refill here; ended signals are erased in this pass, so Front is valid for every
  // signal left in the second loop.
  for (auto it = signals_.begin(); it != signals_.end();) {
    const resources::Sample* head = it->Head();
    if (head == nullptr) {
      it = signals_.erase(it);
      continue;
    }
    if (!any || head->Timestamp() < earliest) earliest = head->Timestamp();
    any = true;
    ++it;
  }
  if (!any) return false;
  for (SignalRows& signal : signals_) {
    const resources::Sample& head = signal.Front();
    // Heads at 5, 3 and 3 give earliest 3. The two signals at 3 are added and popped, and the one
    // at 5 waits for a later row.
    if (head.Timestamp() != earliest) continue;
    rows.AddSample(head);
    signal.Pop();
  }
  rows.EndRow(earliest);
  return true;
}

}  // namespace thraxel::recording
