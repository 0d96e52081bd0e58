/*
 * Builds one query's rows. For each signal of the chosen segment it sets up a reader, a low-pass
 * filter (left without a cutoff for output signals) and a resampler from the segment start.
 * RowMerger then produces rows in time order. Rows are handed to the cache in blocks of up to
 * 1024, the percent being updated after each block and set to 100 at the end. Errors are recorded
 * with SetCacheError, and a stop request cancels the query.
 */
#include "services/recording/continuous_query_generation.h"

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "resources/duration_format.h"
#include "resources/filters/low_pass_filter.h"
#include "resources/log.h"
#include "services/recording/continuous_rows.h"
#include "services/recording/row_block.h"

namespace thraxel::recording {
namespace {

// Rows handed to the cache at once: few lock round trips, and rows still
// become readable every few milliseconds of generation.
constexpr std::size_t kRowsPerAppend = 1024;
// Progress stays below 100 during generation, because 100 would close the files and make the next
// AppendResult panic.
constexpr float kAlmostComplete = 99.9999F;

// a - b in nanoseconds, saturated: segment times come from files.
int64_t Nanoseconds(resources::TimePoint a, resources::TimePoint b) {
  // Example of saturation: INT64_MAX minus a negative count overflows, so the result is INT64_MAX.
  int64_t difference = 0;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &difference)) {
    return a > b ? INT64_MAX : INT64_MIN;
  }
  return difference;
}

// Two input IDs are the same when both the board serial number and the id match.
bool SameInput(const ::benchmark::InputID& a, const ::benchmark::InputID& b) {
  return a.board_serial_number() == b.board_serial_number() && a.id() == b.id();
}

}  // namespace

// Both the signal and the raw signal of each matching input are added; duplicates collapse in the
// set.
std::set<resources::SignalID> OutputSignals(const ::benchmark::System& snapshot) {
  std::set<resources::SignalID> signals;
  for (const ::benchmark::Output& output : snapshot.outputs()) {
    for (const ::benchmark::Input& input : snapshot.inputs()) {
      if (!SameInput(input.id(), output.input_id())) continue;
      signals.insert(input.signal_id());
      signals.insert(input.raw_signal_id());
    }
  }
  return signals;
}

// Example: from 0, to 10 s, row at 2.5 s gives 25.
RowProgress ProgressOfRow(resources::TimePoint row, resources::TimePoint from, resources::TimePoint to) {
  if (from == to) return {kAlmostComplete, RowProgress::Clamp::kNone};
  const auto done = static_cast<float>(Nanoseconds(row, from));
  const auto whole = static_cast<float>(Nanoseconds(to, from));
  const float percent = done / whole * 100;
  if (percent < 0) return {0, RowProgress::Clamp::kBelowZero};
  if (percent >= 100) return {kAlmostComplete, RowProgress::Clamp::kAboveHundred};
  // A NaN fails both earlier comparisons and is caught here.
  if (!(percent >= 0)) return {0, RowProgress::Clamp::kBelowZero};  // NaN
  return {percent, RowProgress::Clamp::kNone};
}

void GenerateQueryRows(ContinuousQueryCache& cache, const QueryParameters& query, const std::shared_ptr<Storage>& test,
                       const std::stop_token& stop) {
  LOG("STARTED TO GENERATE QUERY DATA IN SEPARATE THREAD");
  const auto began = std::chrono::steady_clock::now();

  const auto segments = test->ContinuousSegments();
  const int index = query.continuousSegmentIndex;
  // An out-of-range index is recorded as the query's error.
  if (index < 0 || index >= static_cast<int>(segments.size())) {
    cache.SetCacheError(query, Error("invalid segment index"));
    return;
  }
  const auto& segment = segments[static_cast<std::size_t>(index)];
  const resources::TimePoint from = segment->From();
  const resources::TimePoint to = segment->To();
  const std::set<resources::SignalID> outputs = OutputSignals(test->Snapshot());

  std::vector<SignalRows> signals;
  for (resources::SignalID signal : segment->SignalIDs()) {
    const bool output = outputs.contains(signal);
    std::unique_ptr<filters::LowPassFilter> filter = filters::NewLowPassFilter();
    if (!output) {
      if (Status set = filter->SetCutoffFrequency(query.lowPassFilterCutoffHz); !set.ok()) {
        cache.SetCacheError(query, set.error());
        return;
      }
    }
    Result<std::unique_ptr<ContinuousDataReader>> reader = test->NewContinuousDataReader({signal, index, 0, 0});
    if (!reader.ok()) {
      cache.SetCacheError(query, reader.error());
      return;
    }
    const auto algorithm =
        output ? resources::ResampleAlgorithmStepAfter : resources::ResampleAlgorithmLinearInterpolation;
    // Output signals hold their last value (step after) rather than being interpolated.
    signals.emplace_back(signal, std::move(*reader), std::move(filter), Resampler(algorithm, query.resampleStep, from));
  }

  RowMerger merger(std::move(signals));
  RowBlock block;
  int64_t rows = 0;
  RowProgress progress;
  bool loggedBelow = false;
  bool loggedAbove = false;
  for (;;) {
    if (stop.stop_requested()) {
      LOG("Cache generation cancelled, exiting thread.");
      cache.Cancel(query);
      return;
    }
    // Rows counts each call that returns true; the progress is taken from the time of the newest
    // row in the block.
    const bool more = merger.Next(block);
    if (more) {
      ++rows;
      progress = ProgressOfRow(block.Time(block.Rows() - 1), from, to);
      // Once per query: a damaged segment time would otherwise log every row.
      if (progress.clamp == RowProgress::Clamp::kBelowZero && !std::exchange(loggedBelow, true)) {
        LOG("Percent was lower than 0...");
      } else if (progress.clamp == RowProgress::Clamp::kAboveHundred && !std::exchange(loggedAbove, true)) {
        LOG("Percent was higher than 100...");
      }
    }
    // A block is sent when it reaches 1024 rows, or at the end if it still holds rows.
    if (block.Rows() >= kRowsPerAppend || (!more && !block.Empty())) {
      if (Status appended = cache.AppendResult(query, block); !appended.ok()) {
        cache.SetCacheError(query, appended.error());
        return;
      }
      block.Clear();
      // The percent after each block is always below 100, so the files stay open.
      if (Status set = cache.SetCacheCompletionPercent(query, progress.percent); !set.ok()) {
        cache.SetCacheError(query, set.error());
        return;
      }
    }
    if (!more) break;
  }
  LOG("FINISHED TO GENERATE {} ROWS OF DATA IN {}", rows,
      FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began)));
  // The final 100 is set even when no rows were produced, and it closes the files of a query that
  // has rows.
  if (Status set = cache.SetCacheCompletionPercent(query, 100); !set.ok()) cache.SetCacheError(query, set.error());
}

}  // namespace thraxel::recording
