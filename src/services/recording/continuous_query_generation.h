#pragma once

#include <memory>
#include <set>
#include <stop_token>

#include "benchmark/benchmark.pb.h"
#include "resources/sample.h"
#include "services/recording/continuous_query_cache.h"
#include "services/recording/storage.h"

namespace thraxel::recording {

// Generates the rows of one query into the cache: every signal of the segment
// read, filtered at the query's cutoff (output signals are never filtered),
// resampled onto the query's grid from the segment's start (output signals
// hold their previous value, the others are interpolated linearly), merged by
// timestamp and appended, with the progress, until every signal has ended
// (percent 100), an error stops it (recorded for the query) or `stop` is
// requested (the query is forgotten). The query's percent must be set.
void GenerateQueryRows(ContinuousQueryCache& cache, const QueryParameters& query, const std::shared_ptr<Storage>& test,
                       const std::stop_token& stop);

// The signals of outputs in a test's snapshot: those of an input that an
// output names as its input.
std::set<resources::SignalID> OutputSignals(const ::benchmark::System& snapshot);

// Progress of a query whose last row is at `row`, for a segment from `from`
// to `to`: the share of the segment's time covered, 0 to 99.9999 (100 means
// complete and is only set when generation ends). Values outside are clamped
// and say so. When `from` equals `to` every row is at the segment's end, so
// the progress is 99.9999.
struct RowProgress {
  enum class Clamp { kNone, kBelowZero, kAboveHundred };
  float percent = 0;
  Clamp clamp = Clamp::kNone;
};
RowProgress ProgressOfRow(resources::TimePoint row, resources::TimePoint from, resources::TimePoint to);

}  // namespace thraxel::recording
