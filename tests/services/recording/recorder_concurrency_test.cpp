/*
 * Stress-tests the recorder while other threads use the service. In the first test, one thread
 * feeds a three-signal batch about every millisecond and another reads updates from a watch.
 * Meanwhile the main thread switches continuous recording on and off, queues manual sample moments
 * and commits. The second test races a commit against a configuration change that saves the
 * working test automatically, and accepts either winner as long as exactly one test is stored.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "recorder_fixture.h"
#include "services/recording/recorder_impl.h"

namespace thraxel::recording {
namespace {

using namespace std::chrono_literals;
using testing::Filtered;
using testing::Now;
using testing::RecorderTest;

using BuilderConcurrencyTest = RecorderTest;

// The sample stream keeps flowing while recording is switched and samples are
// taken: every batch is accepted and every switch gives one segment.
TEST_F(BuilderConcurrencyTest, SwitchingAndSamplingWhileBatchesFlow) {
  // `stop` ends the feed loop only after the commit; `failures` counts refused batches and is
  // checked on the main thread after the join.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread feed([&] {
    while (!stop) {
      const auto now = Now();
      std::vector<resources::FilteredSample> batch;
      // Signals 1 to 3 carry values 1 to 3, so each segment gets one switch-on and one switch-off
      // boundary sample for each of the three signals.
      for (resources::SignalID sid = 1; sid <= 3; ++sid) batch.push_back(Filtered(sid, now, static_cast<float>(sid)));
      if (!service_->WriteSamples(batch).ok()) ++failures;
      std::this_thread::sleep_for(1ms);
    }
  });
  // The watcher reads three updates; the watch is closed before the join so that a `Next` still
  // waiting can end.
  auto watch = service_->Watch();
  std::thread watcher([&] {
    for (int i = 0; i < 3; ++i) watch->Next();
  });

  while (builder_->TakeSample().Message() == "no data to sample") std::this_thread::yield();
  constexpr int kSegments = 4;
  // Each on/off pair closes one segment while batches keep arriving, so four pairs give four
  // segments.
  for (int i = 0; i < kSegments; ++i) {
    ASSERT_TRUE(builder_->SetContinuousRecording(true).ok());
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(builder_->SetContinuousRecording(false).ok());
  }
  // Two moments 100 ms apart are queued and taken as later batches pass them, making three manual
  // samples with the one above.
  ASSERT_TRUE(builder_->TakeSamplesSequence({Now() + 100ms, Now() + 200ms}).ok());
  ASSERT_TRUE(builder_->SetTitle("busy").ok());
  while (builder_->ManualSamplesCount() < 3) std::this_thread::sleep_for(5ms);
  // Committed while the feed still runs, so the commit overlaps incoming batches.
  const auto uuid = builder_->Commit();
  stop = true;
  feed.join();
  watch->Close();
  watcher.join();

  ASSERT_TRUE(uuid.ok()) << uuid.Message();
  EXPECT_EQ(failures, 0);
  auto test = service_->Test(*uuid);
  ASSERT_TRUE(test.ok());
  EXPECT_EQ((*test)->ManualSamplesCount(), 3);
  const auto segments = (*test)->ContinuousSegments();
  ASSERT_EQ(segments.size(), static_cast<std::size_t>(kSegments));
  // 2 boundaries × 3 signals = 6, plus any batch samples in the 20 ms window.
  for (const auto& segment : segments) EXPECT_GE(segment->SamplesCount(), 6U);  // two boundaries per signal
}

// A commit and an automatic save racing each other store the test once.
TEST_F(BuilderConcurrencyTest, CommitRacingAnAutomaticSaveStoresTheTestOnce) {
  TakeOneSample(1);
  ASSERT_TRUE(builder_->SetTitle("user").ok());
  Result<std::string> committed = Error("not run");
  // The commit runs on its own thread while `SetDebug` changes the configuration, which makes the
  // recorder save the working test automatically.
  std::thread commit([&] { committed = builder_->Commit(); });
  service_->System()->SetDebug(true);
  commit.join();

  ASSERT_TRUE(WaitForTests(1));
  const auto tests = service_->ListBenchmarks();
  ASSERT_EQ(tests.size(), 1U);
  EXPECT_EQ(tests[0]->ManualSamplesCount(), 1);
  // If the commit won, the test is stored under the user's title. Otherwise the automatic save
  // took the data and the commit met a fresh, untitled test.
  if (committed.ok()) {
    EXPECT_EQ(tests[0]->Title(), "user");
  } else {
    EXPECT_EQ(tests[0]->Title(), kAutomaticSaveTitle);
    EXPECT_EQ(committed.Message(), "a title must be set to commit a benchmark");  // the next, new test
  }
  EXPECT_TRUE(builder_->Empty());
}

}  // namespace
}  // namespace thraxel::recording
