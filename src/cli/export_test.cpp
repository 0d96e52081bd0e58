/*
 * Exports one stored test as CSV on standard output. ExportTest reads the test to build the
 * columns, then pages through ListTestData and hands each sample group to the CsvWriter. For a
 * continuous segment, the request also carries the resample step and low-pass cutoff. Empty pages
 * are then treated as the Core still generating the rows: the loop polls every 200 ms and shows
 * progress on standard error, and gives up if the progress value stays unchanged for 60 s.
 */
#include <fmt/format.h>

#include <iostream>

#include "cli/commands.h"
#include "cli/csv_export.h"
#include "cli/interrupt.h"
#include "cli/progress.h"

namespace thraxel::cli {

namespace {

// Accepts either a bare name or the full resource name. For example, "abc" becomes "/tests/abc",
// and "/tests/abc" is kept as it is.
std::string TestName(const std::string& test) { return test.rfind("/tests/", 0) == 0 ? test : "/tests/" + test; }

}  // namespace

int ExportTest(Client& client, const std::string& test, const ExportOptions& options) {
  pb::GetTestRequest get;
  get.set_name(TestName(test));
  auto stored = client.Call(&pb::Thraxel::Stub::GetTest, get);
  if (!stored) return Fail(stored.error().Message());

  CsvWriter csv(std::cout, ColumnsOf(*stored));
  csv.WriteHeader();
  pb::ListTestSamplesRequest request;
  request.set_test_name(get.name());
  request.set_page_size(1000);
  if (options.continuousSegment) {
    request.set_continuous_recording(true);
    request.set_continuous_segment_index(*options.continuousSegment);
    const auto ns = options.resampleStep.count();
    // The step is split into seconds and nanoseconds. For example, 10 ms (10000000 ns) gives 0 s
    // and 10000000 ns.
    request.mutable_resample_step_duration()->set_seconds(ns / 1'000'000'000);
    request.mutable_resample_step_duration()->set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
    request.set_low_pass_filter_cutoff_hz(options.lowPassCutoffHz);
  }
  Progress progress(std::cerr, "exporting");
  // While the Core generates a continuous query's rows it answers with no rows
  // and its progress; a query that failed meanwhile stays at 0.
  constexpr auto kStallLimit = std::chrono::seconds(60);
  // Starting at -1 makes the first reported progress count as a change.
  float lastProgress = -1;
  auto lastChange = std::chrono::steady_clock::now();
  while (true) {
    if (Interrupted()) return Fail("interrupted");
    auto page = client.Call(&pb::Thraxel::Stub::ListTestData, request, std::chrono::seconds(60));
    if (!page) return Fail(page.error().Message());
    // Only continuous queries treat an empty page as still generating. A manual export falls
    // through and ends when the page token is empty.
    if (options.continuousSegment && page->sample_groups().empty()) {
      if (page->progress() != lastProgress) {
        lastProgress = page->progress();
        lastChange = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastChange > kStallLimit) {
        return Fail(fmt::format("the Core made no progress on the query for {} s (stuck at {}%)", kStallLimit.count(),
                                lastProgress));
      }
      progress.Show(page->progress());
      SleepUnlessInterrupted(std::chrono::milliseconds(200));
      continue;
    }
    for (const auto& group : page->sample_groups()) csv.WriteGroup(group);
    if (options.continuousSegment && page->rows_count() > 0) {
      // Progress is the share of rows written so far. For example, 2500 of 10000 rows shows 25.
      progress.Show(100.0 * static_cast<double>(csv.RowsWritten()) / static_cast<double>(page->rows_count()));
    }
    if (page->next_page_token().empty()) break;
    request.set_page_token(page->next_page_token());
  }
  // The CSV is flushed before the final row count goes to standard error.
  std::cout << std::flush;
  progress.Finish(fmt::format("{} rows", csv.RowsWritten()));
  return 0;
}

}  // namespace thraxel::cli
