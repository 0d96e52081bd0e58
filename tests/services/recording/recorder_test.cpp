#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "recorder_fixture.h"
#include "services/recording/recorder_impl.h"
#include "services/recording/storage.h"
#include "support/log_capture.h"

namespace thraxel::recording {
namespace {

using namespace std::chrono_literals;
using resources::Sample;
using testing::Filtered;
using testing::Now;
using testing::RecorderTest;

using BuilderTest = RecorderTest;

TEST_F(BuilderTest, ManualSampleRefusals) {
  thraxel::testing::LogCapture log;
  EXPECT_EQ(builder_->TakeSample().Message(), "no data to sample");

  ASSERT_TRUE(service_->WriteSamples({Filtered(1, Now() - 11s, 1)}).ok());
  EXPECT_EQ(builder_->TakeSample().Message(), "the latest sample available to record is older than 10 seconds");
  EXPECT_TRUE(log.Contains("Latest sample available was taken at "));

  // A newer sample of another signal makes the data fresh again.
  ASSERT_TRUE(service_->WriteSamples({Filtered(2, Now(), 2)}).ok());
  const auto first = Now() - 2s;
  EXPECT_EQ(builder_->TakeSamplesSequence({first, first + 50ms}).Message(),
            "manual samples too close to each other, consider using continuous recording instead");
  // Earlier than the last queued moment counts as too close as well.
  EXPECT_FALSE(builder_->TakeSamplesSequence({first - 1s}).ok());

  // The first moment stayed queued and is taken with the next batch.
  ASSERT_TRUE(service_->WriteSamples({}).ok());
  EXPECT_EQ(builder_->ManualSamplesCount(), 1);

  // A cleared queue takes nothing.
  ASSERT_TRUE(builder_->TakeSamplesSequence({Now() - 1ms}).ok());
  builder_->ClearSamplesSequence();
  ASSERT_TRUE(service_->WriteSamples({}).ok());
  EXPECT_EQ(builder_->ManualSamplesCount(), 1);
}

TEST_F(BuilderTest, PassedMomentsGiveOneManualSampleStampedWithTheLast) {
  const auto t0 = Now() - 5s;
  ASSERT_TRUE(service_->WriteSamples({Filtered(1, t0, 10), Filtered(2, t0 + 1ms, 20)}).ok());
  const auto now = Now();
  ASSERT_TRUE(builder_->TakeSamplesSequence({now - 3s, now - 2s, now - 1s}).ok());
  // The sample holds the latest values from before this batch.
  ASSERT_TRUE(service_->WriteSamples({Filtered(1, now, 11)}).ok());
  ASSERT_TRUE(service_->WriteSamples({Filtered(1, now + 1ms, 12)}).ok());
  EXPECT_EQ(builder_->ManualSamplesCount(), 1);

  const std::string uuid = CommitAs("manual");
  auto test = service_->Test(uuid);
  ASSERT_TRUE(test.ok()) << test.Message();
  auto groups = (*test)->LoadManualSamples();
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 1U);
  EXPECT_EQ((*groups)[0].Timestamp(), now - 1s);
  EXPECT_EQ((*groups)[0].Samples(),
            (std::vector<Sample>{Sample(1, t0, true, 10.5F), Sample(2, t0 + 1ms, true, 20.5F)}));
}

TEST_F(BuilderTest, ContinuousRecordingMakesOneSegmentWithBoundarySamples) {
  const auto t0 = Now() - 1s;
  ASSERT_TRUE(service_->WriteSamples({Filtered(1, t0, 1), Filtered(2, t0, 2)}).ok());

  const auto beforeOn = Now();
  ASSERT_TRUE(builder_->SetContinuousRecording(true).ok());
  const auto afterOn = Now();
  EXPECT_TRUE(builder_->IsContinuouslyRecording());
  EXPECT_FALSE(builder_->Empty());

  // A late sample from before the switch is not recorded.
  const auto t1 = afterOn + 1us;
  ASSERT_TRUE(service_->WriteSamples({Filtered(1, t0 + 1ms, 3), Filtered(1, t1, 4), Filtered(2, t1, 5)}).ok());
  ASSERT_TRUE(service_->WriteSamples({Filtered(1, t1 + 1us, 6), Filtered(2, t1 + 1us, 7)}).ok());
  ASSERT_NE(builder_->Segment(), nullptr);

  ASSERT_TRUE(builder_->SetContinuousRecording(false).ok());
  const auto afterOff = Now();
  EXPECT_FALSE(builder_->IsContinuouslyRecording());
  EXPECT_EQ(builder_->Segment(), nullptr);
  const auto segments = builder_->ContinuousSegments();
  ASSERT_EQ(segments.size(), 1U);
  EXPECT_EQ(segments[0]->SamplesCount(), 8U);  // per signal: switch-on, two batches, switch-off
  EXPECT_GE(segments[0]->From(), beforeOn);
  EXPECT_LE(segments[0]->From(), afterOn);

  const std::string uuid = CommitAs("continuous");
  auto stored = LoadStorage(BenchmarksPath(uuid));
  ASSERT_TRUE(stored.ok()) << stored.Message();
  for (const resources::SignalID sid : {1, 2}) {
    auto reader = (*stored)->NewContinuousDataReader({sid, 0, 0, 0});
    ASSERT_TRUE(reader.ok()) << reader.Message();
    std::vector<Sample> samples;
    ASSERT_TRUE((*reader)->NextBatch(samples, 100).ok());
    ASSERT_EQ(samples.size(), 4U) << sid;
    // Switch-on boundary: the filtered value known then, stamped with the switch.
    EXPECT_EQ(samples[0].Timestamp(), segments[0]->From());
    EXPECT_EQ(samples[0].Value(), static_cast<float>(sid) + 0.5F);
    // The batches carry raw values.
    EXPECT_EQ(samples[1].Timestamp(), t1);
    EXPECT_EQ(samples[2].Value(), sid == 1 ? 6.0F : 7.0F);
    // Switch-off boundary: the latest filtered value, stamped with the switch.
    EXPECT_GT(samples[3].Timestamp(), t1 + 1us);
    EXPECT_LE(samples[3].Timestamp(), afterOff);
    EXPECT_EQ(samples[3].Value(), (sid == 1 ? 6.0F : 7.0F) + 0.5F);
  }
}

TEST_F(BuilderTest, CommitNeedsATitleAndData) {
  EXPECT_EQ(builder_->Commit().Message(), "a title must be set to commit a benchmark");
  ASSERT_TRUE(builder_->SetTitle("empty").ok());
  EXPECT_EQ(builder_->Title(), "empty");
  EXPECT_EQ(builder_->Commit().Message(), "cannot commit a benchmark with no data");
  // Recording switched on without any data yet gives no segment either.
  ASSERT_TRUE(builder_->SetContinuousRecording(true).ok());
  EXPECT_EQ(builder_->Commit().Message(), "cannot commit a benchmark with no data");
  EXPECT_EQ(builder_->SetTitle(std::string(101, 'x')).Message(), "title must be less than 100 characters");
  EXPECT_TRUE(service_->ListBenchmarks().empty());
}

TEST_F(BuilderTest, CommitStoresTheTestAndStartsAnEmptyOne) {
  auto cleared = builder_->Cleared();
  cleared->Next();  // the watch starts with one update pending
  TakeOneSample(1);
  ASSERT_TRUE(builder_->SetContinuousRecording(true).ok());
  const std::string uuid = CommitAs("stored");

  // Listed by the time the commit returns, with its folder moved out of temp.
  ASSERT_EQ(service_->ListBenchmarks().size(), 1U);
  auto test = service_->Test(uuid);
  ASSERT_TRUE(test.ok());
  EXPECT_EQ((*test)->Title(), "stored");
  EXPECT_EQ((*test)->Path(), BenchmarksPath(uuid));
  EXPECT_EQ((*test)->ManualSamplesCount(), 1);
  EXPECT_TRUE(std::filesystem::exists(BenchmarksPath(uuid) + "/benchmark.bin"));
  cleared->Next();  // raised by the commit's clear

  EXPECT_TRUE(builder_->Empty());
  EXPECT_FALSE(builder_->IsContinuouslyRecording());
  EXPECT_EQ(builder_->Title(), "");
  EXPECT_EQ(builder_->ManualSamplesCount(), 0);
  EXPECT_TRUE(std::filesystem::exists(BenchmarksPath("temp") + "/benchmark.bin"));
}

TEST_F(BuilderTest, ClearDiscardsTheWorkingTest) {
  TakeOneSample(1);
  ASSERT_TRUE(builder_->SetTitle("discarded").ok());
  ASSERT_TRUE(builder_->SetContinuousRecording(true).ok());
  ASSERT_TRUE(builder_->Clear().ok());
  EXPECT_TRUE(builder_->Empty());
  EXPECT_EQ(builder_->Title(), "");
  // The latest samples are kept: a sample can be taken at once.
  EXPECT_TRUE(builder_->TakeSample().ok());
}

TEST_F(BuilderTest, ConfigurationChangeSavesTheRecordingWithTheEarlierSnapshot) {
  thraxel::testing::LogCapture log;
  service_->System()->SetDeveloper(true);  // nothing recorded yet: nothing to save
  TakeOneSample(1);
  ::benchmark::Board board;
  board.set_path("simulated_1");
  service_->System()->SetBoard(board);

  ASSERT_TRUE(WaitForTests(1));
  const auto tests = service_->ListBenchmarks();
  EXPECT_EQ(tests[0]->Title(), kAutomaticSaveTitle);
  EXPECT_EQ(tests[0]->ManualSamplesCount(), 1);
  EXPECT_EQ(tests[0]->Snapshot().boards_size(), 0);  // taken before the board came
  EXPECT_TRUE(tests[0]->Snapshot().has_timestamp());
  EXPECT_TRUE(builder_->Empty());
  EXPECT_EQ(log.Count("Committing test data"), 1U);
  EXPECT_EQ(log.Count("Error while"), 0U);

  // The next save carries the board.
  TakeOneSample(2);
  service_->System()->SetDebug(true);
  ASSERT_TRUE(WaitForTests(2));
  EXPECT_EQ(service_->ListBenchmarks()[1]->Snapshot().boards_size(), 1);
}

}  // namespace
}  // namespace thraxel::recording
