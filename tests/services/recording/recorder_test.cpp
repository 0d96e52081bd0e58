#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recorder_fixture.h"
#include "services/recording/recorder_impl.h"
#include "services/recording/storage.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace thraxel::recording {
namespace {

using namespace std::chrono_literals;
using resources::Sample;
using testing::Filtered;
using testing::Now;
using testing::RecorderTest;

using BuilderTest = RecorderTest;
using resources::TimePoint;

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

TEST_F(BuilderTest, TimesAtTheEndsOfTheRangeDoNotOverflow) {
  // A sample stamped with the earliest time there is is as old as can be.
  ASSERT_TRUE(service_->WriteSamples({Filtered(1, TimePoint::min(), 1)}).ok());
  EXPECT_EQ(builder_->TakeSample().Message(), "the latest sample available to record is older than 10 seconds");

  // Moments at the latest time there is: the same moment twice is too close,
  // and so is any moment before it.
  ASSERT_TRUE(service_->WriteSamples({Filtered(2, Now(), 2)}).ok());
  ASSERT_TRUE(builder_->TakeSamplesSequence({TimePoint::max()}).ok());
  for (const TimePoint time : {TimePoint::max(), TimePoint::min(), TimePoint::max() - 99ms}) {
    EXPECT_EQ(builder_->TakeSamplesSequence({time}).Message(),
              "manual samples too close to each other, consider using continuous recording instead");
  }
  builder_->ClearSamplesSequence();
  ASSERT_TRUE(builder_->TakeSamplesSequence({TimePoint::min()}).ok());
  EXPECT_TRUE(builder_->TakeSamplesSequence({TimePoint::max()}).ok());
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

// A real system description whose change notifications wait until the test
// delivers them, so that the recorder handles a change as late as the test
// wants. Counts the snapshots taken: the recorder takes one after handling
// each notification.
class HeldBackSystem final : public System {
 public:
  void SetBoard(const ::benchmark::Board& board) override { system_->SetBoard(board); }
  void SetInput(const ::benchmark::Input& input) override { system_->SetInput(input); }
  void SetOutput(const ::benchmark::Output& output) override { system_->SetOutput(output); }
  void SetPowertrain(const ::benchmark::Powertrain& powertrain) override { system_->SetPowertrain(powertrain); }
  void SetTransformations(const std::vector<::benchmark::Transformation>& transformations) override {
    system_->SetTransformations(transformations);
  }
  void SetDebug(bool debug) override { system_->SetDebug(debug); }
  void SetDeveloper(bool developer) override { system_->SetDeveloper(developer); }
  void SetLowPassFilter(float cutoffHz) override { system_->SetLowPassFilter(cutoffHz); }
  ::benchmark::System Snapshot() const override {
    ++snapshots_;
    return system_->Snapshot();
  }
  uint64_t ChangeCount() const override { return system_->ChangeCount(); }
  std::shared_ptr<observer::Watcher> WatchChanges(int maxRate, const std::string& alias) override {
    return notifications_->Watch(maxRate, alias);
  }

  // Delivers the changes made so far and waits until the recorder has
  // handled them.
  bool Deliver() {
    const int before = snapshots_;
    notifications_->Updated();
    return thraxel::testing::Eventually([&] { return snapshots_ > before; });
  }

 private:
  const std::shared_ptr<System> system_ = NewSystem();
  const std::shared_ptr<observer::Observable> notifications_ = observer::NewObservable();
  mutable std::atomic<int> snapshots_{0};
};

// A change made just before a recording begins but handled only after it
// (the recorder's handling runs on its own) is the configuration the
// recording starts with, not a change during it: nothing is saved then. A
// change made during the recording still saves it.
TEST(BuilderConfigurationTest, ChangeMadeBeforeTheRecordingBeganIsItsConfigurationHoweverLateItIsHandled) {
  testing::TestFolder user;
  auto system = std::make_shared<HeldBackSystem>();
  auto created = RecorderImpl::New(system, user.Path("temp"), user.Path());
  ASSERT_TRUE(created.ok()) << created.Message();
  std::shared_ptr<RecorderImpl> builder = *created;
  std::vector<std::string> committed;  // read after the consumer ends
  std::jthread consumer([&, commits = builder->Commits()] {
    while (std::optional<CommittedTest> test = commits->Receive()) {
      committed.push_back(test->path);
      test->loaded->Set();
    }
  });

  ASSERT_TRUE(builder->HandleNewSamples({Filtered(1, Now(), 0)}).ok());
  ::benchmark::Board board;
  board.set_path("simulated_1");
  system->SetBoard(board);
  ASSERT_TRUE(builder->SetTitle("with the board").ok());
  ASSERT_TRUE(builder->SetContinuousRecording(true).ok());
  ASSERT_TRUE(system->Deliver());
  EXPECT_TRUE(builder->IsContinuouslyRecording());
  EXPECT_EQ(builder->Title(), "with the board");

  system->SetDebug(true);
  ASSERT_TRUE(system->Deliver());
  EXPECT_FALSE(builder->IsContinuouslyRecording());
  EXPECT_TRUE(builder->Empty());
  builder->Commits()->Close();
  consumer.join();
  ASSERT_EQ(committed.size(), 1U);
  ::benchmark::Benchmark saved;
  ASSERT_TRUE(saved.ParseFromString(testing::ReadFile(committed[0] + "/benchmark.bin")));
  EXPECT_EQ(saved.title(), kAutomaticSaveTitle);
  // Recorded with the board that came before it began, not yet in debug mode.
  EXPECT_EQ(saved.snapshot().boards_size(), 1);
  EXPECT_FALSE(saved.snapshot().debug());
}

// Every flush to the disk the recorder's storage asks for, in order: the file,
// the sample files a descriptor being flushed lists, and whether the recorder
// could be called meanwhile (its lock was free).
class FlushWatch {
 public:
  struct Flush {
    std::string path;
    std::set<std::string> listed;  // for benchmark.bin.tmp
    bool recorderFree = true;
  };

  DiskFlush Function() {
    return [this](int, const std::string& path) {
      Flush flush{path, {}, true};
      if (path.ends_with("/benchmark.bin.tmp")) {
        ::benchmark::Benchmark bmk;
        EXPECT_TRUE(bmk.ParseFromString(testing::ReadFile(path)));
        for (const auto& segment : bmk.continuous_segments()) {
          for (const auto& [signal, files] : segment.signal_sample_files()) {
            for (const auto& file : files.files()) flush.listed.insert(file.uuid());
          }
        }
      }
      if (checking_ && !sawHeld_) {
        // Another thread calls the recorder; it gets through at once unless
        // this thread holds the recorder's lock (then only after this flush,
        // so a long wait means held; the limit is for a hang only).
        auto probe = std::async(std::launch::async, [this] { return builder_->IsContinuouslyRecording(); });
        flush.recorderFree = probe.wait_for(10s) == std::future_status::ready;
        sawHeld_ = sawHeld_ || !flush.recorderFree;
        std::lock_guard<std::mutex> guard(mutex_);
        probes_.push_back(std::move(probe));
      }
      std::lock_guard<std::mutex> guard(mutex_);
      flushes_.push_back(std::move(flush));
      return OkStatus();
    };
  }

  void Check(std::shared_ptr<Recorder> builder) {
    builder_ = std::move(builder);
    checking_ = true;
  }
  void StopChecking() {
    checking_ = false;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& probe : probes_) probe.wait();
  }
  std::vector<Flush> Flushes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return flushes_;
  }

 private:
  std::shared_ptr<Recorder> builder_;
  std::atomic<bool> checking_{false};
  std::atomic<bool> sawHeld_{false};
  std::mutex mutex_;
  std::vector<Flush> flushes_;
  std::vector<std::future<bool>> probes_;
};

// The file UUID of a sample file's path (".../c-<uuid>.bin"), or "".
std::string SampleFileUuid(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (!name.starts_with("c-") || !name.ends_with(".bin")) return "";
  return name.substr(2, name.size() - 6);
}

TEST(BuilderDurabilityTest, SampleFilesReachTheDiskBeforeTheDescriptorAndNeverUnderTheRecordersLock) {
  testing::TestFolder user;
  FlushWatch watch;
  StorageOptions options;
  options.maxSampleFileBytes = 300;  // a file fills every few batches
  options.flush = watch.Function();
  auto created = RecorderImpl::New(NewSystem(), user.Path("temp"), user.Path(), options);
  ASSERT_TRUE(created.ok()) << created.Message();
  std::shared_ptr<RecorderImpl> builder = *created;

  watch.Check(builder);
  ASSERT_TRUE(builder->HandleNewSamples({Filtered(1, Now(), 0), Filtered(2, Now(), 0)}).ok());
  ASSERT_TRUE(builder->SetContinuousRecording(true).ok());
  const TimePoint start = Now();
  for (int i = 1; i <= 60; ++i) {
    const TimePoint t = start + i * 1ms;
    ASSERT_TRUE(builder->HandleNewSamples({Filtered(1, t, static_cast<float>(i)), Filtered(2, t, 1)}).ok());
    if (i == 30) {
      ASSERT_TRUE(builder->TakeSamplesSequence({Now() - 1ms}).ok());
    }
  }
  ASSERT_TRUE(builder->SetContinuousRecording(false).ok());
  watch.StopChecking();
  EXPECT_EQ(builder->ManualSamplesCount(), 1);
  ASSERT_EQ(builder->ContinuousSegments().size(), 1U);

  std::set<std::string> flushedFiles;
  std::size_t listedMost = 0;
  for (const FlushWatch::Flush& flush : watch.Flushes()) {
    EXPECT_TRUE(flush.recorderFree) << "flushed under the recorder's lock: " << flush.path;
    if (const std::string uuid = SampleFileUuid(flush.path); !uuid.empty()) flushedFiles.insert(uuid);
    for (const std::string& listed : flush.listed) {
      EXPECT_EQ(flushedFiles.count(listed), 1U) << "listed before it was flushed: " << listed;
    }
    listedMost = std::max(listedMost, flush.listed.size());
  }
  // Both signals filled several files.
  EXPECT_GE(listedMost, 4U);
}

}  // namespace
}  // namespace thraxel::recording
