/*
 * Tests the layer that turns a recorded segment into rows and serves them page by page. In the
 * reference computation, each signal is low-pass filtered (outputs are held and left unfiltered),
 * resampled on a grid that starts at the segment's first instant, and grouped by timestamp.
 * Generations wraps the generator so tests can count generations, hold them and let them go. The
 * fixture keeps one storage and its ContinuousQueries, and AllRows starts a query, waits for its
 * generation and gathers every page through the tokens. A request starts generation and returns at
 * once, later ones read the cache, and a request for another query cancels the one generating.
 */
#include "services/recording/continuous_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "resources/filters/low_pass_filter.h"
#include "resources/one_shot_event.h"
#include "services/recording/continuous_query_generation.h"
#include "services/recording/pagination_token.h"
#include "services/recording/posix_file.h"
#include "services/recording/service.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "test_folder.h"
#include "test_times.h"

namespace thraxel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using resources::Sample;
using resources::SampleGroup;
using resources::SignalID;
using resources::TimePoint;
using testing::TestFolder;

using testing::kStart;
constexpr auto kGenerous = thraxel::testing::kHangLimit;

// Milliseconds become whole nanoseconds after kStart, so At(1, 15, 0) lies 15'000'000 ns after it
// and equal arguments give equal timestamps.
Sample At(SignalID signal, double ms, float value, bool active = true) {
  return Sample(signal, kStart + std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6)), active, value);
}

// A row as text, exact to the bit: "+<ns> <signal>:<active>:<value>...".
std::string Text(TimePoint time, const std::vector<Sample>& samples) {
  // Each value is shown by its bit pattern so rows compare exactly, with the decimal form only for
  // reading. A sample whose time differs from its row's shows its own time as well.
  std::string text = "+" + std::to_string((time - kStart).count());
  for (const Sample& sample : samples) {
    if (sample.Timestamp() != time) text += " (time " + std::to_string((sample.Timestamp() - kStart).count()) + ")";
    text += " " + std::to_string(sample.SignalID()) + ":" + (sample.Active() ? "a" : "i") + ":" +
            std::to_string(std::bit_cast<uint32_t>(sample.Value())) + "(" + std::to_string(sample.Value()) + ")";
  }
  return text;
}

std::vector<std::string> Texts(const std::vector<SampleGroup>& rows) {
  std::vector<std::string> texts;
  for (const SampleGroup& row : rows) texts.push_back(Text(row.Timestamp(), row.Samples()));
  return texts;
}

// Wraps the real generation: counts generations started and ended, and can
// hold them back until they are let go or cancelled.
class Generations {
 public:
  // The wrapper counts a start and then blocks while held. A stop request also ends that wait,
  // after which the inner generator still runs with the stopped token and the end is counted, so a
  // cancelled generation counts as finished.
  ContinuousQueries::Generator Wrap(ContinuousQueries::Generator inner = GenerateQueryRows) {
    return [this, inner](ContinuousQueryCache& cache, const QueryParameters& query,
                         const std::shared_ptr<Storage>& test, const std::stop_token& stop) {
      {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        // condition_variable_any's wait with a stop token returns when either the predicate holds
        // or a stop is requested, so a held generation can still be cancelled.
        changed_.wait(lock, stop, [&] { return !held_; });
      }
      inner(cache, query, test, stop);
      std::lock_guard lock(mutex_);
      ++finished_;
      changed_.notify_all();
    };
  }

  // Must be called before the request that starts a generation: one already past the wait is not
  // held back.
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  int Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int Finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // Bounded by kGenerous, so a generation that never comes fails the test with false instead of
  // blocking it.
  bool WaitStarted(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return started_ >= count; });
  }
  bool WaitFinished(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return finished_ >= count; });
  }

 private:
  std::mutex mutex_;
  // The _any variant is the one whose wait accepts a stop token.
  std::condition_variable_any changed_;
  bool held_ = false;
  int started_ = 0;
  int finished_ = 0;
};

class ContinuousQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { Open({}); }

  // The old queries object goes first, because its lookup reads test_ through this and test_ is
  // about to change. Each call also uses a fresh folder test-N, and the lookup resolves only the
  // current test's uuid.
  void Open(StorageOptions options, ContinuousQueries::Generator inner = GenerateQueryRows) {
    queries_.reset();
    auto created = NewStorage(folder_.Path("test-" + std::to_string(++opened_)), options);
    ASSERT_TRUE(created.ok()) << created.Message();
    test_ = *created;
    queries_ = std::make_unique<ContinuousQueries>(
        folder_.Path("coreCache"),
        [this](const std::string& uuid) -> Result<std::shared_ptr<Storage>> {
          if (uuid == test_->Uuid()) return test_;
          return Error("unable to find requested benchmark with uuid: " + uuid);
        },
        generations_.Wrap(std::move(inner)));
  }

  // One closed segment with these samples, written in time order.
  void Record(std::vector<Sample> samples) {
    // Storage takes samples in time order. stable_sort keeps samples of equal time in the order
    // given.
    std::stable_sort(samples.begin(), samples.end(),
                     [](const Sample& a, const Sample& b) { return a.Timestamp() < b.Timestamp(); });
    // Written in batches of at most 100 samples.
    for (std::size_t at = 0; at < samples.size(); at += 100) {
      const std::vector<Sample> batch(
          samples.begin() + static_cast<std::ptrdiff_t>(at),
          samples.begin() + static_cast<std::ptrdiff_t>(std::min(at + 100, samples.size())));
      ASSERT_TRUE(test_->WriteContinuousSamples(batch).ok());
    }
    // Closing the segment makes it readable, and a later Record call fills the next segment index.
    ASSERT_TRUE(test_->NextContinuousSegment().ok());
  }

  Result<ContinuousBenchmarkData> Load(std::chrono::nanoseconds step, float cutoff, int pageSize = 1000,
                                       const std::string& token = "", int segment = 0) {
    return queries_->Load(test_->Uuid(), segment, step, pageSize, token, cutoff);
  }

  // Every row of a query not asked for before: starts it, waits until it is
  // generated, then reads it page by page.
  std::vector<SampleGroup> AllRows(std::chrono::nanoseconds step, float cutoff, int pageSize = 1000) {
    // The count is taken before the first Load so the wait below is for this query's own
    // generation. A query asked before would start none and the wait would time out.
    const int finished = generations_.Finished();
    auto first = Load(step, cutoff, pageSize);
    EXPECT_TRUE(first.ok()) << first.Message();
    EXPECT_TRUE(generations_.WaitFinished(finished + 1));
    std::vector<SampleGroup> rows;
    std::string token;
    int64_t total = -1;
    do {
      auto page = Load(step, cutoff, pageSize, token);
      EXPECT_TRUE(page.ok()) << page.Message();
      if (!page.ok()) break;
      EXPECT_EQ(page->progress, 0);
      EXPECT_LE(page->groups.size(), static_cast<std::size_t>(pageSize));
      // Every page of a finished query must report the same total as the first.
      if (total >= 0) {
        EXPECT_EQ(page->totalCount, total);
      }
      total = page->totalCount;
      rows.insert(rows.end(), page->groups.begin(), page->groups.end());
      token = page->nextPageToken;
    } while (!token.empty());
    // The pages together must hold exactly the total they announce.
    EXPECT_EQ(static_cast<int64_t>(rows.size()), total);
    return rows;
  }

  TestFolder folder_;
  Generations generations_;
  int opened_ = 0;
  std::shared_ptr<Storage> test_;
  std::unique_ptr<ContinuousQueries> queries_;
};

TEST_F(ContinuousQueryTest, SignalsAt10And15MillisecondsGiveRowsEvery10Milliseconds) {
  std::vector<Sample> samples;
  for (int i = 0; i <= 9; ++i) samples.push_back(At(1, i * 10, static_cast<float>(i)));
  for (int i = 1; i <= 6; ++i) samples.push_back(At(2, i * 15, static_cast<float>(i * 30)));
  Record(samples);

  // Grid points are 0, 10, 20 ms and so on. Signal 2's first sample at 15 ms is off the grid with
  // nothing before it, so it only appears from 20 ms: (20−15)/(30−15) of the way from 30 to 60
  // gives 40.
  const std::vector<SampleGroup> rows = AllRows(10ms, 0);
  std::vector<SampleGroup> expected;
  // At 0 and 10 ms only signal 1 has a value.
  expected.emplace_back(At(1, 0, 0).Timestamp(), std::vector<Sample>{At(1, 0, 0)});
  expected.emplace_back(At(1, 10, 0).Timestamp(), std::vector<Sample>{At(1, 10, 1)});
  // From 20 ms on both signals; the 15 ms one interpolated between its samples.
  const float interpolated[] = {40, 60, 80, 100, 120, 140, 160, 180};
  for (int i = 2; i <= 9; ++i) {
    expected.emplace_back(At(1, i * 10, 0).Timestamp(), std::vector<Sample>{At(1, i * 10, static_cast<float>(i)),
                                                                            At(2, i * 10, interpolated[i - 2])});
  }
  EXPECT_EQ(Texts(rows), Texts(expected));
}

TEST_F(ContinuousQueryTest, WithoutResamplingRowsJoinEqualTimestampsOnly) {
  // A step of 0 means no grid. Samples with the same timestamp share a row, and the lone 15 ms
  // sample makes a row of its own.
  Record({At(1, 0, 1), At(1, 10, 2, false), At(1, 20, 3), At(2, 10, 4), At(2, 15, 5), At(2, 20, 6)});
  std::vector<SampleGroup> expected;
  expected.emplace_back(At(1, 0, 0).Timestamp(), std::vector<Sample>{At(1, 0, 1)});
  // The inactive flag of signal 1 at 10 ms is kept in the row.
  expected.emplace_back(At(1, 10, 0).Timestamp(), std::vector<Sample>{At(1, 10, 2, false), At(2, 10, 4)});
  expected.emplace_back(At(1, 15, 0).Timestamp(), std::vector<Sample>{At(2, 15, 5)});
  expected.emplace_back(At(1, 20, 0).Timestamp(), std::vector<Sample>{At(1, 20, 3), At(2, 20, 6)});
  EXPECT_EQ(Texts(AllRows(0ns, 0)), Texts(expected));
}

// Output 2 of board simulated_1 reports through input 5, whose signals are 7
// (user) and 8 (raw).
::benchmark::System SnapshotWithOutputSignals() {
  ::benchmark::System snapshot;
  ::benchmark::Input* input = snapshot.add_inputs();
  input->mutable_id()->set_board_serial_number("simulated_1");
  input->mutable_id()->set_id(5);
  input->set_signal_id(7);
  input->set_raw_signal_id(8);
  ::benchmark::Input* other = snapshot.add_inputs();
  other->mutable_id()->set_board_serial_number("simulated_2");
  other->mutable_id()->set_id(5);
  other->set_signal_id(1);
  other->set_raw_signal_id(1);
  ::benchmark::Output* output = snapshot.add_outputs();
  output->mutable_id()->set_board_serial_number("simulated_1");
  output->mutable_id()->set_id(2);
  output->mutable_input_id()->set_board_serial_number("simulated_1");
  output->mutable_input_id()->set_id(5);
  return snapshot;
}

TEST_F(ContinuousQueryTest, AnOutputSignalIsHeldAndNeverFiltered) {
  // The user and raw signals of the input that an output reports through are picked. Signal 1 of
  // simulated_2's input is left out because no output names it, and an empty snapshot yields none.
  EXPECT_EQ(OutputSignals(SnapshotWithOutputSignals()), (std::set<SignalID>{7, 8}));
  EXPECT_TRUE(OutputSignals(::benchmark::System()).empty());

  ASSERT_TRUE(test_->SetSnapshot(SnapshotWithOutputSignals()).ok());
  Record({At(1, 0, 0), At(1, 10, 100), At(1, 20, 0), At(1, 30, 100), At(7, 0, 0), At(7, 15, 100), At(7, 30, 0)});
  // Signal 7 has values 0, 100, 0 at 0, 15 and 30 ms, held on a 10 ms grid. At 10 ms it keeps 0
  // from 0 ms, at 20 ms it keeps 100 from 15 ms, and at 30 ms it takes its exact sample 0.
  const std::vector<SampleGroup> rows = AllRows(10ms, 2);
  ASSERT_EQ(rows.size(), 4U);
  const float held[] = {0, 0, 100, 0};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].Samples().size(), 2U) << i;
    // Index 1, because samples in a row come in signal order and 7 follows 1.
    EXPECT_EQ(rows[i].Samples()[1].SignalID(), 7);
    EXPECT_EQ(rows[i].Samples()[1].Value(), held[i]) << i;
  }
  // The input is filtered: its steps of 100 are smoothed.
  EXPECT_GT(rows[1].Samples()[0].Value(), 0);
  EXPECT_LT(rows[1].Samples()[0].Value(), 50);
}

TEST_F(ContinuousQueryTest, ProgressIsTheShareOfTheSegmentCovered) {
  using Clamp = RowProgress::Clamp;
  const TimePoint from = kStart;
  const TimePoint to = kStart + 10s;
  struct Case {
    TimePoint row;
    TimePoint from;
    TimePoint to;
    float percent;
    Clamp clamp;
  };
  // Percent is the row's place between from and to: 5 s into 10 s gives 50. At or past the end,
  // and for a segment of one instant, the result is 99.9999 rather than 100, and clamp tells which
  // bound the raw value passed.
  for (const Case& c : std::vector<Case>{
           {from, from, to, 0, Clamp::kNone},
           {from + 5s, from, to, 50, Clamp::kNone},
           {from - 1s, from, to, 0, Clamp::kBelowZero},
           {to, from, to, 99.9999F, Clamp::kAboveHundred},
           {from, from, from, 99.9999F, Clamp::kNone},  // a segment of one instant
           {from, TimePoint::min(), to, 99.9999F, Clamp::kAboveHundred},
           {from + 1s, from, TimePoint(), 0, Clamp::kBelowZero},  // a segment end before its start
       }) {
    const RowProgress progress = ProgressOfRow(c.row, c.from, c.to);
    EXPECT_EQ(progress.percent, c.percent) << (c.row - kStart).count();
    EXPECT_EQ(progress.clamp, c.clamp) << (c.row - kStart).count();
  }
}

TEST_F(ContinuousQueryTest, TokensMustMatchTheRequest) {
  // Two segments are recorded, and the queries below read segment 0, with rows at 0, 10 and 20 ms.
  Record({At(1, 0, 1), At(1, 10, 2), At(1, 20, 3)});
  Record({At(1, 30, 1)});
  // Generates the query first, so the loads that follow are served from the cache.
  AllRows(10ms, 1);
  auto first = Load(10ms, 1, 2);
  ASSERT_TRUE(first.ok()) << first.Message();
  ASSERT_EQ(first->groups.size(), 2U);
  EXPECT_EQ(first->totalCount, 3);
  const std::string token = first->nextPageToken;
  ASSERT_FALSE(token.empty());

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::string uuid;
    int segment;
    std::chrono::nanoseconds step;
    float cutoff;
    std::string token;
    std::string error;
  };
  ::benchmark::ContinuousSamplesPaginationToken beyond;
  beyond.set_benchmark_uuid(test_->Uuid());
  beyond.mutable_resample_step_duration()->set_nanos(10'000'000);
  beyond.set_low_pass_filter_cutoff_hz(1);
  beyond.set_offset(3);
  ::benchmark::ContinuousSamplesPaginationToken withNan = beyond;
  withNan.set_low_pass_filter_cutoff_hz(nan);
  // Each case differs from the token's request in one field. A token for another uuid, segment,
  // step or cutoff is refused, and a NaN cutoff never matches a token, even one carrying NaN.
  for (const Case& c : std::vector<Case>{
           {"another test", "another", 0, 10ms, 1, token, "invalid token provided"},
           {"another segment", test_->Uuid(), 1, 10ms, 1, token, "invalid token provided"},
           {"another step", test_->Uuid(), 0, 5ms, 1, token, "invalid token provided"},
           {"another cutoff", test_->Uuid(), 0, 10ms, 2, token, "invalid token provided"},
           {"a NaN cutoff never matches", test_->Uuid(), 0, 10ms, nan, *EncodeContinuousSamplesPaginationToken(withNan),
            "invalid token provided"},
           {"beyond the rows of a complete query", test_->Uuid(), 0, 10ms, 1,
            *EncodeContinuousSamplesPaginationToken(beyond), "empty result"},
           {"no page", test_->Uuid(), 0, 10ms, 1, "", ""},
       }) {
    // The "no page" case passes page size 0 without a token to reach the page size check.
    auto loaded = queries_->Load(c.uuid, c.segment, c.step, c.name == "no page" ? 0 : 2, c.token, c.cutoff);
    EXPECT_EQ(loaded.Message(), c.error.empty() ? "invalid page size" : c.error) << c.name;
  }
  // A string that does not decode as a token is refused.
  EXPECT_FALSE(Load(10ms, 1, 2, "not a token!").ok());
  EXPECT_EQ(Load(-1ms, 1, 2).Message(), "invalid resample step");

  // The real token resumes at the third row, and being the last page it carries no next token.
  auto second = Load(10ms, 1, 2, token);
  ASSERT_TRUE(second.ok()) << second.Message();
  ASSERT_EQ(second->groups.size(), 1U);
  EXPECT_EQ(second->nextPageToken, "");
}

// A first request only starts work and answers with an empty page. The failure is then kept and
// returned to each later request with the same parameters.
TEST_F(ContinuousQueryTest, GenerationErrorsAnswerEveryLaterRequest) {
  Record({At(1, 0, 1), At(1, 10, 2)});
  struct Case {
    std::string name;
    std::string uuid;
    int segment;
    float cutoff;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"negative cutoff", test_->Uuid(), 0, -1, "cannot set a negative value on the LPF"},
           {"NaN cutoff", test_->Uuid(), 0, std::numeric_limits<float>::quiet_NaN(),
            "cannot set a negative value on the LPF"},
           {"segment not recorded", test_->Uuid(), 1, 0, "invalid segment index"},
           {"unknown test", "unknown", 0, 0, "unable to find requested benchmark with uuid: unknown"},
       }) {
    const int started = generations_.Started();
    auto first = queries_->Load(c.uuid, c.segment, 10ms, 10, "", c.cutoff);
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.Message();
    EXPECT_TRUE(first->groups.empty());
    // For an unknown test no finished generation is awaited: its error is expected from the next
    // request straight away.
    if (c.name != "unknown test") {
      EXPECT_TRUE(generations_.WaitFinished(started + 1)) << c.name;
    }
    // Asked twice to show the error persists.
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(queries_->Load(c.uuid, c.segment, 10ms, 10, "", c.cutoff).Message(), c.error) << c.name;
    }
  }
}

TEST_F(ContinuousQueryTest, ASecondRequestWhileGeneratingStartsNothing) {
  Record({At(1, 0, 1), At(1, 10, 2)});
  // Held before the first request so the generation stays in progress for both requests.
  generations_.Hold();
  for (int request = 0; request < 2; ++request) {
    // While generating, a request gets an empty page, no token, progress 0 and total 0.
    auto waiting = Load(10ms, 0, 10);
    ASSERT_TRUE(waiting.ok()) << waiting.Message();
    EXPECT_TRUE(waiting->groups.empty());
    EXPECT_EQ(waiting->nextPageToken, "");
    EXPECT_EQ(waiting->progress, 0);
    EXPECT_EQ(waiting->totalCount, 0);
    ASSERT_TRUE(generations_.WaitStarted(1));
  }
  // The second request found the query in progress and started nothing.
  EXPECT_EQ(generations_.Started(), 1);
  generations_.Release();
  ASSERT_TRUE(generations_.WaitFinished(1));
  auto done = Load(10ms, 0, 10);
  ASSERT_TRUE(done.ok()) << done.Message();
  EXPECT_EQ(done->groups.size(), 2U);
  EXPECT_EQ(done->totalCount, 2);
  // The completed query is served from the cache without a new start.
  EXPECT_EQ(generations_.Started(), 1);
}

TEST_F(ContinuousQueryTest, AnotherQueryCancelsTheOneBeingGenerated) {
  thraxel::testing::LogCapture log;
  Record({At(1, 0, 1), At(1, 10, 2)});
  generations_.Hold();
  ASSERT_TRUE(Load(10ms, 0, 10).ok());
  ASSERT_TRUE(generations_.WaitStarted(1));
  // Cutoff 3 makes a different query. It stops the held generation, whose wait ends through the
  // stop token, and the inner generator logs its cancellation.
  ASSERT_TRUE(Load(10ms, 3, 10).ok());
  // The new query's generation starts once the first one has ended.
  ASSERT_TRUE(generations_.WaitStarted(2));
  // The cancelled generation counts as finished, since the wrapper counts every return of the
  // inner generator.
  EXPECT_EQ(generations_.Finished(), 1);
  EXPECT_TRUE(log.Contains("Cache generation cancelled, exiting thread."));

  // Asking for the first one again starts it anew (and cancels the second).
  auto again = Load(10ms, 0, 10);
  ASSERT_TRUE(again.ok()) << again.Message();
  EXPECT_TRUE(again->groups.empty());
  // The third start cancels the second, which raises the finished count to 2 while the third is
  // still held.
  ASSERT_TRUE(generations_.WaitStarted(3));
  EXPECT_EQ(generations_.Finished(), 2);
  generations_.Release();
  ASSERT_TRUE(generations_.WaitFinished(3));
  auto done = Load(10ms, 0, 10);
  ASSERT_TRUE(done.ok()) << done.Message();
  EXPECT_EQ(done->groups.size(), 2U);
  // Three generations logged their start and two were cancelled. The third ran to the end after
  // Release.
  EXPECT_EQ(log.Count("Cache generation cancelled, exiting thread."), 2U);
  EXPECT_EQ(log.Count("STARTED TO GENERATE QUERY DATA IN SEPARATE THREAD"), 3U);
}

TEST_F(ContinuousQueryTest, FullPagesAreServedWhileTheRowsGrow) {
  OneShotEvent appended;
  OneShotEvent proceed;
  auto rows = [](int from, int to) {
    RowBlock block;
    for (int i = from; i < to; ++i) {
      block.AddSample(At(1, i * 10, static_cast<float>(i)));
      block.EndRow(At(1, i * 10, 0).Timestamp());
    }
    return block;
  };
  // This generator appends rows 0–14 at 40 percent, signals appended, and waits for proceed before
  // adding rows 15–24 and marking 100 percent.
  Open({}, [&](ContinuousQueryCache& cache, const QueryParameters& query, const std::shared_ptr<Storage>&,
               const std::stop_token&) {
    ASSERT_TRUE(cache.AppendResult(query, rows(0, 15)).ok());
    ASSERT_TRUE(cache.SetCacheCompletionPercent(query, 40).ok());
    appended.Set();
    ASSERT_TRUE(proceed.WaitFor(kGenerous));
    ASSERT_TRUE(cache.AppendResult(query, rows(15, 25)).ok());
    ASSERT_TRUE(cache.SetCacheCompletionPercent(query, 100).ok());
  });
  ASSERT_TRUE(Load(10ms, 0, 10).ok());
  ASSERT_TRUE(appended.WaitFor(kGenerous));

  // A full page of 10 is served before completion, while the total stays 0 until the query is
  // complete.
  auto first = Load(10ms, 0, 10);
  ASSERT_TRUE(first.ok()) << first.Message();
  EXPECT_EQ(first->groups.size(), 10U);
  EXPECT_EQ(first->progress, 0);
  EXPECT_EQ(first->totalCount, 0);
  ASSERT_FALSE(first->nextPageToken.empty());

  // Only rows 10–14 exist, fewer than a page, so nothing is served yet. The page is empty, reports
  // progress 40 and has no token, and the caller asks again with the same token.
  auto partial = Load(10ms, 0, 10, first->nextPageToken);
  ASSERT_TRUE(partial.ok()) << partial.Message();
  EXPECT_TRUE(partial->groups.empty());
  EXPECT_EQ(partial->progress, 40);
  EXPECT_EQ(partial->nextPageToken, "");

  proceed.Set();
  ASSERT_TRUE(generations_.WaitFinished(1));
  // The same token after completion gives rows 10–19, the first with value 10, and the final total
  // of 25.
  auto second = Load(10ms, 0, 10, first->nextPageToken);
  ASSERT_TRUE(second.ok()) << second.Message();
  ASSERT_EQ(second->groups.size(), 10U);
  EXPECT_EQ(second->groups[0].Samples()[0].Value(), 10);
  EXPECT_EQ(second->totalCount, 25);
  auto last = Load(10ms, 0, 10, second->nextPageToken);
  ASSERT_TRUE(last.ok()) << last.Message();
  EXPECT_EQ(last->groups.size(), 5U);
  EXPECT_EQ(last->nextPageToken, "");
}

// The rows of a query computed the plain way: each signal read whole,
// filtered, resampled as the grid rules say, then grouped by timestamp.
std::vector<SampleGroup> ReferenceRows(const Storage& test, int segmentIndex, const std::set<SignalID>& outputs,
                                       std::chrono::nanoseconds step, float cutoff) {
  // The segment is copied out of the list, so the list need not outlive this loop.
  const auto segment = test.ContinuousSegments()[static_cast<std::size_t>(segmentIndex)];
  std::map<TimePoint, std::map<SignalID, Sample>> rows;
  for (SignalID signal : segment->SignalIDs()) {
    const bool output = outputs.contains(signal);
    auto filter = filters::NewLowPassFilter();
    // Outputs skip setting the cutoff and keep the filter as created.
    if (!output) {
      EXPECT_TRUE(filter->SetCutoffFrequency(cutoff).ok());
    }
    auto reader = test.NewContinuousDataReader({signal, segmentIndex, 0, 0});
    EXPECT_TRUE(reader.ok()) << reader.Message();
    std::vector<Sample> filtered;
    Sample sample;
    for (;;) {
      auto next = (*reader)->Next(sample);
      // A read error or the end of the data ends this signal.
      if (!next.ok() || !*next) break;
      auto value = filter->ProcessSample(sample.Timestamp(), sample.Value());
      // A filter failure ends the signal too, as it does in the generation being compared.
      if (!value.ok()) break;
      filtered.emplace_back(signal, sample.Timestamp(), sample.Active(), *value);
    }

    std::vector<Sample> resampled;
    if (step == 0ns) {
      resampled = filtered;
    } else {
      // The grid starts at the segment's start, not at this signal's first sample.
      TimePoint t = segment->From();
      for (std::size_t i = 0; i < filtered.size(); ++i) {
        const Sample& s = filtered[i];
        // For the first sample, t moves to the first grid point after it. The sample is kept only
        // if it lies on a grid point, since there is nothing earlier to interpolate from: a first
        // sample at 15 ms moves t through 0 and 10 to 20.
        if (i == 0) {
          for (;;) {
            if (s.Timestamp() == t) {
              resampled.push_back(s);
              t += step;
            }
            if (t >= s.Timestamp()) break;
            t += step;
          }
          continue;
        }
        // Each later sample fills every grid point strictly between the previous sample and
        // itself, then takes the point it lies on. A sample between points adds no row of its own.
        const Sample& p = filtered[i - 1];
        for (;;) {
          if (s.Timestamp() == t) {
            resampled.push_back(s);
            t += step;
            break;
          }
          // The sample lies before the next grid point, so it only serves as the previous sample
          // for the next one.
          if (s.Timestamp() <= t) break;
          float value = p.Value();
          // Outputs hold the previous value. Others interpolate linearly: at t = 20 between (15,
          // 30) and (30, 60), the ratio 1/3 gives 40.
          if (!output) {
            const double ratio = static_cast<double>((t - p.Timestamp()).count()) /
                                 static_cast<double>((s.Timestamp() - p.Timestamp()).count());
            value = p.Value() + static_cast<float>(ratio) * (s.Value() - p.Value());
          }
          // Interpolated points take the previous sample's active flag.
          resampled.emplace_back(p.SignalID(), t, p.Active(), value);
          t += step;
        }
      }
    }
    // emplace keeps one sample per signal per timestamp. Grid points after a signal's last sample
    // get nothing.
    for (const Sample& s : resampled) rows[s.Timestamp()].emplace(signal, s);
  }
  std::vector<SampleGroup> groups;
  // Map order yields rows by time and samples within a row by signal id.
  for (const auto& [time, samples] : rows) {
    std::vector<Sample> row;
    for (const auto& [signal, s] : samples) row.push_back(s);
    groups.emplace_back(time, std::move(row));
  }
  return groups;
}

TEST_F(ContinuousQueryTest, RowsEqualThePlainComputationOnRandomRecordings) {
  StorageOptions options;
  options.maxSampleFileBytes = 4000;  // a dozen files per signal
  options.syncSaves = false;
  Open(options);
  ASSERT_TRUE(test_->SetSnapshot(SnapshotWithOutputSignals()).ok());

  // A fixed seed makes every run record the same samples.
  std::mt19937 random(20261215);
  std::uniform_real_distribution<float> value(-100, 100);
  std::vector<Sample> samples;
  // Signal 1: irregular steps with nanoseconds; 2: whole milliseconds, often
  // on the grid; 7: an output; 9: starts late and stops early.
  struct Recording {
    SignalID signal;
    int64_t first;    // ns after the start
    int64_t minStep;  // ns
    int64_t maxStep;
    int64_t unit;
    int count;
  };
  for (const Recording& r : std::vector<Recording>{{1, 0, 200'000, 3'000'000, 1, 2500},
                                                   {2, 1'000'000, 1'000'000, 4'000'000, 1'000'000, 1500},
                                                   {7, 500'000, 2'000'000, 9'000'000, 1, 800},
                                                   {9, 700'000'000, 100'000, 1'500'000, 1, 1200}}) {
    // Steps are drawn in whole units, so signal 2 moves in whole milliseconds and often lands on
    // the grid.
    std::uniform_int_distribution<int64_t> step(r.minStep / r.unit, r.maxStep / r.unit);
    int64_t at = r.first;
    for (int i = 0; i < r.count; ++i) {
      // About four samples in five are active.
      samples.emplace_back(r.signal, kStart + std::chrono::nanoseconds(at), random() % 5 != 0, value(random));
      at += step(random) * r.unit;
    }
  }
  Record(samples);
  // The recording must hold several signals for the comparison to cover merging.
  ASSERT_GT(test_->ContinuousSegments()[0]->SignalIDs().size(), 3U);

  struct Query {
    std::chrono::nanoseconds step;
    float cutoff;
    int pageSize;
  };
  // Steps of 7, 10 and 1 ms and the ungridded 0 are combined with several cutoffs, and the page
  // sizes 333 and 4096 split the rows at uneven places.
  for (const Query& q :
       std::vector<Query>{{7ms, 5, 1000}, {10ms, 0, 333}, {0ns, 0, 1000}, {0ns, 2, 4096}, {1ms, 10, 10000}}) {
    // Signals 7 and 8 are the outputs of the snapshot set above.
    const auto expected = Texts(ReferenceRows(*test_, 0, {7, 8}, q.step, q.cutoff));
    const auto actual = Texts(AllRows(q.step, q.cutoff, q.pageSize));
    ASSERT_EQ(actual.size(), expected.size()) << q.step.count() << " " << q.cutoff;
    for (std::size_t row = 0; row < expected.size(); ++row) {
      ASSERT_EQ(actual[row], expected[row]) << "row " << row << ", step " << q.step.count() << ", cutoff " << q.cutoff;
    }
  }
}

TEST_F(ContinuousQueryTest, ATornLastRecordEndsThatSignalCleanly) {
  thraxel::testing::LogCapture log;
  StorageOptions options;
  // A 200-byte cap spreads signal 1 over several files.
  options.maxSampleFileBytes = 200;
  options.syncSaves = false;
  Open(options);
  std::vector<Sample> samples;
  for (int i = 0; i < 40; ++i) samples.push_back(At(1, i * 10, static_cast<float>(i)));
  for (int i = 0; i < 50; ++i) samples.push_back(At(2, i * 10 + 5, static_cast<float>(-i)));
  Record(samples);

  // Cut the last record of signal 1's last file short.
  ::benchmark::Benchmark descriptor;
  auto bytes = ReadWholeFile(test_->Path() + "/benchmark.bin", kMaxDescriptorBytes);
  ASSERT_TRUE(bytes.ok() && descriptor.ParseFromString(*bytes));
  // The descriptor lists each signal's sample files in order, and the last one holds signal 1's
  // final records.
  const auto& files = descriptor.continuous_segments(0).signal_sample_files().at(1).files();
  ASSERT_GT(files.size(), 2);
  const std::string last = test_->Path() + "/c-" + files[files.size() - 1].uuid() + ".bin";
  // Removing 3 bytes tears the last record, the sample of signal 1 at 390 ms.
  fs::resize_file(last, fs::file_size(last) - 3);

  std::vector<SampleGroup> expected;
  for (const Sample& sample : samples) {
    if (sample.SignalID() == 1 && sample.Timestamp() == At(1, 390, 0).Timestamp()) continue;
    // With step 0 and signal 2 always 5 ms off signal 1, each sample forms its own row.
    expected.emplace_back(sample.Timestamp(), std::vector<Sample>{sample});
  }
  std::sort(expected.begin(), expected.end(),
            [](const SampleGroup& a, const SampleGroup& b) { return a.Timestamp() < b.Timestamp(); });
  EXPECT_EQ(Texts(AllRows(0ns, 0)), Texts(expected));
  EXPECT_TRUE(log.Contains("Reading the samples of signal 1 ended: truncated sample record"));
}

TEST(ContinuousQueryServiceTest, TheServiceEmptiesTheCacheAndServesRecordedSegments) {
  thraxel::testing::LogCapture log;
  TestFolder user;
  // The service must remove both a stale subfolder and a stale file from the cache folder.
  fs::create_directories(user.Path("coreCache/old"));
  testing::WriteFile(user.Path("coreCache/stale.bin"), "rows of an earlier run");
  fs::create_directories(user.Path("benchmarks"));
  std::string uuid;
  {
    auto storage = NewStorage(user.Path("benchmarks/recorded"));
    ASSERT_TRUE(storage.ok()) << storage.Message();
    uuid = (*storage)->Uuid();
    // Written and closed without NextContinuousSegment, yet segment 0 is still read below, so
    // Close leaves it readable.
    ASSERT_TRUE((*storage)->WriteContinuousSamples({At(1, 0, 1), At(1, 20, 3), At(2, 10, 5)}).ok());
    ASSERT_TRUE((*storage)->Close().ok());
  }
  auto service = NewService(user.Path());
  ASSERT_TRUE(service.ok()) << service.Message();
  // Starting the service empties the cache folder.
  EXPECT_EQ(fs::directory_iterator(user.Path("coreCache")), fs::directory_iterator());
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  // Polls until the service lists the recorded test, giving up at the deadline.
  while ((*service)->ListBenchmarks().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }

  // This request only starts generation.
  auto waiting = (*service)->LoadContinuousBenchmarkData(uuid, 0, 10ms, 10, "", 0);
  ASSERT_TRUE(waiting.ok()) << waiting.Message();
  ASSERT_TRUE(log.WaitFor("FINISHED TO GENERATE 3 ROWS OF DATA IN", kGenerous));
  // The query is marked complete just after that line.
  auto rows = (*service)->LoadContinuousBenchmarkData(uuid, 0, 10ms, 10, "", 0);
  // Asks again until the complete rows arrive or the deadline passes.
  while (rows.ok() && rows->groups.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    rows = (*service)->LoadContinuousBenchmarkData(uuid, 0, 10ms, 10, "", 0);
  }
  ASSERT_TRUE(rows.ok()) << rows.Message();
  EXPECT_TRUE(log.Contains("USING CACHED DATA"));
  EXPECT_TRUE(log.Contains("CACHE RETRIEVED 3 ROWS OF DATA"));
  ASSERT_EQ(rows->groups.size(), 3U);
  EXPECT_EQ(rows->totalCount, 3);
  // The 10 ms row holds signal 1 interpolated halfway from 1 to 3, which gives 2, beside signal
  // 2's exact 5.
  EXPECT_EQ(rows->groups[1].Samples(), (std::vector<Sample>{At(1, 10, 2), At(2, 10, 5)}));
  // The first request for an unknown uuid answers without an error message. The error is returned
  // from the second request on.
  EXPECT_EQ((*service)->LoadContinuousBenchmarkData("unknown", 0, 10ms, 10, "", 0).Message(), "");
  EXPECT_EQ((*service)->LoadContinuousBenchmarkData("unknown", 0, 10ms, 10, "", 0).Message(),
            "unable to find requested benchmark with uuid: unknown");

  // Deleting the test removes its generated rows with it.
  ASSERT_NE(fs::directory_iterator(user.Path("coreCache")), fs::directory_iterator());
  // Deleting the test also removes its generated rows from the cache folder.
  ASSERT_TRUE((*service)->DeleteBenchmark(uuid).ok());
  EXPECT_EQ(fs::directory_iterator(user.Path("coreCache")), fs::directory_iterator());
}

}  // namespace
}  // namespace thraxel::recording
