#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "recorder_fixture.h"
#include "services/recording/storage.h"
#include "support/log_capture.h"

namespace thraxel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Now;
using testing::RecorderTest;
using testing::TestFolder;
using testing::WriteFile;

using ServiceTest = RecorderTest;

TEST_F(ServiceTest, ManualSamplesArePagedWithTokens) {
  for (float value : {1.0F, 2.0F, 3.0F}) TakeOneSample(value);
  const std::string uuid = CommitAs("three samples");
  TakeOneSample(4);
  const std::string other = CommitAs("another test");

  auto first = service_->LoadManualBenchmarkData(uuid, 2, "");
  ASSERT_TRUE(first.ok()) << first.Message();
  EXPECT_EQ(first->groups.size(), 2U);
  EXPECT_EQ(first->totalCount, 3);
  ASSERT_FALSE(first->nextPageToken.empty());
  EXPECT_EQ(first->groups[1].Samples()[0].Value(), 2.5F);

  auto second = service_->LoadManualBenchmarkData(uuid, 2, first->nextPageToken);
  ASSERT_TRUE(second.ok()) << second.Message();
  ASSERT_EQ(second->groups.size(), 1U);
  EXPECT_EQ(second->groups[0].Samples()[0].Value(), 3.5F);
  EXPECT_EQ(second->nextPageToken, "");
  EXPECT_EQ(second->totalCount, 3);

  struct Case {
    std::string uuid;
    int pageSize;
    std::string token;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {uuid, 0, "", "invalid page size"},
           {uuid, -1, "", "invalid page size"},
           {"unknown", 2, "", "unable to find requested benchmark with uuid: unknown"},
           {other, 2, first->nextPageToken, "invalid token provided"},
       }) {
    EXPECT_EQ(service_->LoadManualBenchmarkData(c.uuid, c.pageSize, c.token).Message(), c.error) << c.uuid;
  }
  EXPECT_FALSE(service_->LoadManualBenchmarkData(uuid, 2, "not a token!").ok());
}

TEST_F(ServiceTest, DeleteRemovesTheTestAndRefusesUnknownOnes) {
  TakeOneSample(1);
  const std::string uuid = CommitAs("to delete");
  EXPECT_EQ(service_->DeleteBenchmark("unknown").Message(), "could not find benchmark at given path");
  ASSERT_EQ(service_->ListBenchmarks().size(), 1U);

  ASSERT_TRUE(service_->DeleteBenchmark(uuid).ok());
  EXPECT_TRUE(service_->ListBenchmarks().empty());
  EXPECT_FALSE(fs::exists(BenchmarksPath(uuid)));
  EXPECT_EQ(service_->Test(uuid).Message(), "unable to find requested benchmark with uuid: " + uuid);
  EXPECT_EQ(service_->DeleteBenchmark(uuid).Message(), "could not find benchmark at given path");
}

// A stored test written by a storage of its own.
std::string StoreTest(const std::string& folder, const std::string& title) {
  auto storage = NewStorage(folder);
  EXPECT_TRUE(storage.ok()) << storage.Message();
  EXPECT_TRUE((*storage)->SetTitle(title).ok());
  EXPECT_TRUE((*storage)->WriteManualSamples(Now(), {resources::Sample(1, Now(), true, 1)}).ok());
  return (*storage)->Uuid();
}

TEST(ServiceStartTest, LoadsStoredTestsSkipsDamagedOnesAndSetsAsideAnUnfinishedRecording) {
  thraxel::testing::LogCapture log;
  TestFolder user;
  const std::string benchmarks = user.Path("benchmarks");
  fs::create_directory(benchmarks);
  const std::string good = StoreTest(benchmarks + "/" + "b-good", "good");
  StoreTest(benchmarks + "/a-damaged", "damaged");
  WriteFile(benchmarks + "/a-damaged/benchmark.bin", "\xff\xff garbage");
  fs::create_directory(benchmarks + "/c-no-descriptor");
  const std::string unfinished = StoreTest(benchmarks + "/temp", "unfinished");
  const std::string unfinishedBytes = testing::ReadFile(benchmarks + "/temp/benchmark.bin");

  auto service = NewService(user.Path());
  ASSERT_TRUE(service.ok()) << service.Message();
  EXPECT_TRUE(log.Contains("Initializing benchmark service"));
  EXPECT_TRUE(log.Contains("Benchmark folder: " + benchmarks));
  EXPECT_TRUE(log.Contains("Builder folder: " + benchmarks + "/temp"));
  EXPECT_TRUE(log.Contains("Cache folder: " + user.Path("coreCache")));

  // The damaged folder and the one without a descriptor are skipped.
  EXPECT_TRUE(log.WaitFor("Skipping benchmark folder " + benchmarks + "/a-damaged", 5s));
  EXPECT_TRUE(log.WaitFor("Skipping benchmark folder " + benchmarks + "/c-no-descriptor", 5s));
  const auto tests = (*service)->ListBenchmarks();
  ASSERT_EQ(tests.size(), 1U);
  EXPECT_EQ(tests[0]->Uuid(), good);
  EXPECT_EQ(tests[0]->Title(), "good");

  // The unfinished recording is kept aside, not listed, and a fresh one starts.
  const std::string aside = benchmarks + "/recovered/" + unfinished;
  EXPECT_EQ(testing::ReadFile(aside + "/benchmark.bin"), unfinishedBytes);
  EXPECT_TRUE(log.Contains("Unfinished test recording found in " + benchmarks + "/temp was moved to " + aside));
  EXPECT_TRUE((*service)->Recorder()->Empty());
  EXPECT_TRUE((*service)->Recorder()->SetTitle("new").ok());
}

TEST(ServiceStartTest, AnEmptyLeftOverRecordingIsRemoved) {
  TestFolder user;
  {
    auto first = NewService(user.Path());
    ASSERT_TRUE(first.ok()) << first.Message();
    ASSERT_TRUE((*first)->Recorder()->SetTitle("no data").ok());
  }
  auto second = NewService(user.Path());
  ASSERT_TRUE(second.ok()) << second.Message();
  EXPECT_FALSE(fs::exists(user.Path("benchmarks/recovered")));
  EXPECT_EQ((*second)->Recorder()->Title(), "");
}

TEST(ServiceStartTest, AnUnusableTestFolderFailsTheStart) {
  TestFolder user;
  WriteFile(user.Path("benchmarks"), "a file where the test folder belongs");
  auto service = NewService(user.Path());
  ASSERT_FALSE(service.ok());
  EXPECT_NE(service.Message().find(user.Path("benchmarks")), std::string::npos) << service.Message();
}

TEST(SystemSnapshotTest, SettersNotifyOnlyOnARealChange) {
  auto sys = NewSystem();
  auto changes = sys->WatchChanges(0, "test");
  changes->Next();  // the watch starts with one update pending

  ::benchmark::Board board;
  board.set_path("simulated_1");
  sys->SetBoard(board);
  sys->SetBoard(board);
  EXPECT_EQ(sys->ChangeCount(), 1U);
  changes->Next();  // notified
  board.set_ready(true);
  sys->SetBoard(board);
  EXPECT_EQ(sys->ChangeCount(), 2U);
  ::benchmark::Board other;
  other.set_path("simulated_2");
  sys->SetBoard(other);
  EXPECT_EQ(sys->ChangeCount(), 3U);

  ::benchmark::Input input;
  input.mutable_id()->set_board_serial_number("simulated_1");
  input.mutable_id()->set_id(1);
  sys->SetInput(input);
  input.set_closed(true);
  sys->SetInput(input);
  sys->SetInput(input);
  EXPECT_EQ(sys->ChangeCount(), 5U);

  ::benchmark::Transformation transformation;
  transformation.set_alias("power");
  sys->SetTransformations({transformation});
  sys->SetTransformations({transformation});
  sys->SetTransformations({transformation, transformation});
  EXPECT_EQ(sys->ChangeCount(), 7U);

  sys->SetDebug(false);
  sys->SetDebug(true);
  sys->SetLowPassFilter(1);
  sys->SetLowPassFilter(1);
  sys->SetLowPassFilter(std::numeric_limits<float>::quiet_NaN());
  sys->SetLowPassFilter(std::numeric_limits<float>::quiet_NaN());  // a NaN always counts
  EXPECT_EQ(sys->ChangeCount(), 11U);

  const ::benchmark::System snapshot = sys->Snapshot();
  EXPECT_TRUE(snapshot.has_timestamp());
  ASSERT_EQ(snapshot.boards_size(), 2);
  EXPECT_TRUE(snapshot.boards(0).ready());  // replaced in place
  ASSERT_EQ(snapshot.inputs_size(), 1);
  EXPECT_TRUE(snapshot.inputs(0).closed());
  EXPECT_EQ(snapshot.transformations_size(), 2);
  EXPECT_TRUE(snapshot.debug());
  EXPECT_TRUE(std::isnan(snapshot.low_pass_filter_cutoff_hz()));

  // The snapshot is a copy.
  sys->SetDeveloper(true);
  EXPECT_FALSE(snapshot.developer());
}

}  // namespace
}  // namespace thraxel::recording
