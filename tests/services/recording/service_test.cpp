/*
 * Tests the recording service end to end: paging manual samples with tokens, deleting tests,
 * recovering a recording left unfinished, and loading stored test folders at start-up while
 * skipping damaged, unreadable or non-regular ones. Fixture tests use the service from
 * `RecorderTest`; start-up tests build folders by hand with separate storages through `StoreTest`,
 * then create a service and inspect its log. `Undeletable` makes a test folder impossible to
 * remove, `ReadSignal` reads back one signal of one segment, and the last test counts the system
 * description's changes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>

#include "recorder_fixture.h"
#include "services/recording/continuous_record.h"
#include "services/recording/leftover_recording.h"
#include "services/recording/storage.h"
#include "support/log_capture.h"

namespace thraxel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using resources::Sample;
using resources::TimePoint;
using testing::Now;
using testing::RecorderTest;
using testing::TestFolder;
using testing::WriteFile;

using ServiceTest = RecorderTest;

// A second test is committed as well, so a token from the first test's paging can be tried against
// it.
TEST_F(ServiceTest, ManualSamplesArePagedWithTokens) {
  for (float value : {1.0F, 2.0F, 3.0F}) TakeOneSample(value);
  const std::string uuid = CommitAs("three samples");
  TakeOneSample(4);
  const std::string other = CommitAs("another test");

  // A page size of 2 with an empty token reads from the first group; the total is 3 on every page.
  auto first = service_->LoadManualBenchmarkData(uuid, 2, "");
  ASSERT_TRUE(first.ok()) << first.Message();
  EXPECT_EQ(first->groups.size(), 2U);
  EXPECT_EQ(first->totalCount, 3);
  ASSERT_FALSE(first->nextPageToken.empty());
  // Stored manual samples hold filtered values, which are raw + 0.5, so the second group of values
  // 1, 2, 3 holds 2.5.
  EXPECT_EQ(first->groups[1].Samples()[0].Value(), 2.5F);

  auto second = service_->LoadManualBenchmarkData(uuid, 2, first->nextPageToken);
  ASSERT_TRUE(second.ok()) << second.Message();
  ASSERT_EQ(second->groups.size(), 1U);
  EXPECT_EQ(second->groups[0].Samples()[0].Value(), 3.5F);
  // An empty token marks the last page.
  EXPECT_EQ(second->nextPageToken, "");
  EXPECT_EQ(second->totalCount, 3);

  struct Case {
    std::string uuid;
    int pageSize;
    std::string token;
    std::string error;
  };
  // Page sizes must be positive, unknown UUIDs are refused, and a token from one test's paging is
  // refused for another test.
  for (const Case& c : std::vector<Case>{
           {uuid, 0, "", "invalid page size"},
           {uuid, -1, "", "invalid page size"},
           {"unknown", 2, "", "unable to find requested benchmark with uuid: unknown"},
           {other, 2, first->nextPageToken, "invalid token provided"},
       }) {
    EXPECT_EQ(service_->LoadManualBenchmarkData(c.uuid, c.pageSize, c.token).Message(), c.error) << c.uuid;
  }
  // A malformed token fails, but no particular message is required.
  EXPECT_FALSE(service_->LoadManualBenchmarkData(uuid, 2, "not a token!").ok());
}

TEST_F(ServiceTest, DeleteRemovesTheTestAndRefusesUnknownOnes) {
  TakeOneSample(1);
  const std::string uuid = CommitAs("to delete");
  // An unknown UUID is refused and leaves the one stored test listed.
  EXPECT_EQ(service_->DeleteBenchmark("unknown").Message(), "could not find benchmark at given path");
  ASSERT_EQ(service_->ListBenchmarks().size(), 1U);

  ASSERT_TRUE(service_->DeleteBenchmark(uuid).ok());
  EXPECT_TRUE(service_->ListBenchmarks().empty());
  // After deletion the folder is gone, and a second delete fails like an unknown UUID.
  EXPECT_FALSE(fs::exists(BenchmarksPath(uuid)));
  EXPECT_EQ(service_->Test(uuid).Message(), "unable to find requested benchmark with uuid: " + uuid);
  EXPECT_EQ(service_->DeleteBenchmark(uuid).Message(), "could not find benchmark at given path");
}

TEST_F(ServiceTest, ARecoveredRecordingKeepsTheConfigurationItWasRecordedWith) {
  ::benchmark::Board board;
  board.set_path("simulated_1");
  service_->System()->SetBoard(board);
  // The working test's descriptor takes the configuration in force.
  const std::string descriptor = BenchmarksPath("temp/benchmark.bin");
  // The working descriptor is written on its own schedule, so it is polled for up to 5 s until it
  // parses and lists the board.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  ::benchmark::Benchmark working;
  while (!(working.ParseFromString(testing::ReadFile(descriptor)) && working.snapshot().boards_size() == 1)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the configuration never reached " << descriptor;
    std::this_thread::sleep_for(2ms);
  }
  TakeOneSample(1);

  // The Core stops without committing; the next start stores the recording.
  builder_.reset();
  service_.reset();
  Start();
  ASSERT_TRUE(WaitForTests(1));
  const auto test = service_->ListBenchmarks()[0];
  // The recovered test keeps the UUID of the working descriptor it came from.
  EXPECT_EQ(test->Uuid(), working.uuid());
  EXPECT_TRUE(test->Title().starts_with(kRecoveredTitlePrefix)) << test->Title();
  EXPECT_EQ(test->ManualSamplesCount(), 1);
  ASSERT_EQ(test->Snapshot().boards_size(), 1);
  EXPECT_EQ(test->Snapshot().boards(0).path(), "simulated_1");
}

// A stored test written by a storage of its own.
std::string StoreTest(const std::string& folder, const std::string& title) {
  // The storage writes straight into `folder`, bypassing the service, and yields the UUID it
  // assigned.
  auto storage = NewStorage(folder);
  EXPECT_TRUE(storage.ok()) << storage.Message();
  EXPECT_TRUE((*storage)->SetTitle(title).ok());
  EXPECT_TRUE((*storage)->WriteManualSamples(Now(), {resources::Sample(1, Now(), true, 1)}).ok());
  return (*storage)->Uuid();
}

TEST(ServiceStartTest, LoadsStoredTestsSkipsDamagedOnesAndStoresAnUnfinishedRecording) {
  thraxel::testing::LogCapture log;
  TestFolder user;
  const std::string benchmarks = user.Path("benchmarks");
  fs::create_directory(benchmarks);
  // The folders are: b-good, which is valid; a-damaged, whose descriptor is overwritten with bytes
  // that do not parse; c-no-descriptor, which is empty; and temp, an unfinished recording.
  const std::string good = StoreTest(benchmarks + "/" + "b-good", "good");
  StoreTest(benchmarks + "/a-damaged", "damaged");
  WriteFile(benchmarks + "/a-damaged/benchmark.bin", "\xff\xff garbage");
  fs::create_directory(benchmarks + "/c-no-descriptor");
  const std::string unfinished = StoreTest(benchmarks + "/temp", "unfinished");

  auto service = NewService(user.Path());
  ASSERT_TRUE(service.ok()) << service.Message();
  // The start logs the benchmark, builder and cache folders under the user folder.
  EXPECT_TRUE(log.Contains("Initializing benchmark service"));
  EXPECT_TRUE(log.Contains("Benchmark folder: " + benchmarks));
  EXPECT_TRUE(log.Contains("Builder folder: " + benchmarks + "/temp"));
  EXPECT_TRUE(log.Contains("Cache folder: " + user.Path("coreCache")));

  // The damaged folder and the one without a descriptor are skipped.
  EXPECT_TRUE(log.WaitFor("Skipping benchmark folder " + benchmarks + "/a-damaged"));
  EXPECT_TRUE(log.WaitFor("Skipping benchmark folder " + benchmarks + "/c-no-descriptor"));
  // The 2 are the good test and the recovered unfinished one.
  EXPECT_TRUE(log.WaitFor("Loaded 2 stored benchmarks from " + benchmarks));
  std::map<std::string, std::string> titles;
  for (const auto& test : (*service)->ListBenchmarks()) titles[test->Uuid()] = test->Title();
  ASSERT_EQ(titles.size(), 2U);
  EXPECT_EQ(titles[good], "good");

  // The unfinished recording is a stored test of its own, and a fresh one starts.
  EXPECT_TRUE(titles[unfinished].starts_with(kRecoveredTitlePrefix)) << titles[unfinished];
  EXPECT_TRUE(log.Contains("Unfinished test recording found in " + benchmarks + "/temp was stored as " + benchmarks +
                           "/" + unfinished));
  // The unfinished recording is stored straight under benchmarks, so no recovered folder is
  // created.
  EXPECT_FALSE(fs::exists(benchmarks + "/recovered"));
  EXPECT_TRUE((*service)->Recorder()->Empty());
  // The fresh working test accepts a title, so the recorder is usable.
  EXPECT_TRUE((*service)->Recorder()->SetTitle("new").ok());
}

TEST(ServiceStartTest, RecordingsSetAsideByEarlierRunsAreStoredOrKept) {
  thraxel::testing::LogCapture log;
  TestFolder user;
  // Folders under benchmarks/recovered stand for recordings set aside by earlier runs.
  const std::string recovered = user.Path("benchmarks/recovered");
  fs::create_directories(recovered);
  const std::string kept = StoreTest(recovered + "/a", "set aside");
  fs::create_directory(recovered + "/b-damaged");
  WriteFile(recovered + "/b-damaged/benchmark.bin", "\xff\xff garbage");

  auto service = NewService(user.Path());
  ASSERT_TRUE(service.ok()) << service.Message();
  EXPECT_TRUE(log.WaitFor("Loaded 1 stored benchmarks from " + user.Path("benchmarks")));
  auto test = (*service)->Test(kept);
  ASSERT_TRUE(test.ok()) << test.Message();
  EXPECT_TRUE((*test)->Title().starts_with(kRecoveredTitlePrefix)) << (*test)->Title();
  EXPECT_EQ((*test)->ManualSamplesCount(), 1);
  // The stored recording moves out of recovered into a folder named by its UUID.
  EXPECT_EQ((*test)->Path(), user.Path("benchmarks/" + kept));
  // A damaged one stays where it is.
  EXPECT_TRUE(log.Contains("Unable to store the unfinished test recording found in " + recovered + "/b-damaged: "));
  // The damaged descriptor is left where it was, for later inspection.
  EXPECT_TRUE(fs::exists(recovered + "/b-damaged/benchmark.bin"));
}

TEST(ServiceStartTest, AnEmptyLeftOverRecordingIsRemoved) {
  TestFolder user;
  {
    // This service leaves a working test holding only a title when it goes out of scope.
    auto first = NewService(user.Path());
    ASSERT_TRUE(first.ok()) << first.Message();
    ASSERT_TRUE((*first)->Recorder()->SetTitle("no data").ok());
  }
  // Sample files without a whole record hold no sample either.
  const std::string temp = user.Path("benchmarks/temp");
  WriteFile(temp + "/c-00000000-0000-4000-8000-000000000001.bin", "");
  WriteFile(temp + "/c-00000000-0000-4000-8000-000000000002.bin", std::string("\x20\x08\x01", 3));

  // The second start finds a working test with no samples, discards it rather than storing it, and
  // begins with no title.
  auto second = NewService(user.Path());
  ASSERT_TRUE(second.ok()) << second.Message();
  EXPECT_FALSE(fs::exists(user.Path("benchmarks/recovered")));
  EXPECT_EQ((*second)->Recorder()->Title(), "");
  // The only entry under benchmarks is the temp folder: no recovered folder and no stored test.
  EXPECT_EQ(std::distance(fs::directory_iterator(user.Path("benchmarks")), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 1);  // benchmark.bin
}

// The local date and time of `time` as "2024-05-01 14:00:00".
std::string LocalDateAndTime(TimePoint time) {
  // The time is cut to system_clock's duration, then to whole seconds, and formatted in local time
  // with the reentrant `localtime_r`; 19 characters fit in 32.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Reads one sample at a time until `Next` reports the end; an error is flagged and ends the read
// with what was gathered.
std::vector<Sample> ReadSignal(const Storage& storage, int segment, resources::SignalID signal) {
  std::vector<Sample> samples;
  auto reader = storage.NewContinuousDataReader({signal, segment, 0, 0});
  EXPECT_TRUE(reader.ok()) << reader.Message();
  if (!reader.ok()) return samples;
  for (;;) {
    Sample sample;
    Result<bool> next = (*reader)->Next(sample);
    EXPECT_TRUE(next.ok()) << next.Message();
    if (!next.ok() || !*next) return samples;
    samples.push_back(sample);
  }
}

TEST(ServiceStartTest, AnUnfinishedRecordingBecomesAStoredTestWithItsOpenSegmentClosed) {
  thraxel::testing::LogCapture log;
  TestFolder user;
  TestFolder live;
  const std::string benchmarks = user.Path("benchmarks");
  fs::create_directory(benchmarks);

  // A recording as kill -9 leaves it: the descriptor lists the manual sample
  // and the closed segment; the open segment's sample files are not listed and
  // end with a record cut short.
  const TimePoint t0 = Now() - 1h;
  // The recording is made in a separate folder and copied into benchmarks/temp, so the copy is the
  // state at that instant.
  auto recording = NewStorage(live.Path("temp"));
  ASSERT_TRUE(recording.ok()) << recording.Message();
  Storage& storage = **recording;
  ASSERT_TRUE(storage.SetTitle("thrust sweep").ok());
  ASSERT_TRUE(storage.WriteManualSamples(t0, {Sample(1, t0, true, 1), Sample(2, t0, true, 2)}).ok());
  std::vector<Sample> closed;
  std::vector<Sample> open1;
  std::vector<Sample> open2;
  // Segment 0 gets five samples of signal 1 and is closed by `NextContinuousSegment`. The open
  // segment gets ten pairs, with signal 2 inactive, negated and offset by 500 µs.
  for (int i = 1; i <= 5; ++i) closed.emplace_back(1, t0 + i * 1ms, true, static_cast<float>(i));
  ASSERT_TRUE(storage.WriteContinuousSamples(closed).ok());
  ASSERT_TRUE(storage.NextContinuousSegment().ok());
  for (int i = 10; i < 20; ++i) {
    open1.emplace_back(1, t0 + i * 1ms, true, static_cast<float>(i));
    open2.emplace_back(2, t0 + i * 1ms + 500us, false, static_cast<float>(-i));
  }
  for (std::size_t i = 0; i < open1.size(); ++i) ASSERT_TRUE(storage.WriteContinuousSamples({open1[i], open2[i]}).ok());
  fs::copy(live.Path("temp"), benchmarks + "/temp", fs::copy_options::recursive);
  ::benchmark::Benchmark listed;
  ASSERT_TRUE(listed.ParseFromString(testing::ReadFile(benchmarks + "/temp/benchmark.bin")));
  // Only the closed segment is listed in the descriptor.
  ASSERT_EQ(listed.continuous_segments_size(), 1);
  uint8_t record[kMaxContinuousRecordLength];
  // Half of one encoded record is appended to each unlisted sample file, leaving every such file
  // ending in a record cut short.
  const std::size_t length = EncodeContinuousRecord(Sample(1, t0 + 30ms, true, 30), record);
  int torn = 0;
  for (const auto& entry : fs::directory_iterator(benchmarks + "/temp")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("c-")) continue;
    bool isListed = false;
    // Only signal 1's files of segment 0 are listed, as signal 2 has no samples there.
    for (const auto& file : listed.continuous_segments(0).signal_sample_files().at(1).files()) {
      isListed = isListed || name == "c-" + file.uuid() + ".bin";
    }
    if (isListed) continue;
    std::ofstream(entry.path(), std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(record), static_cast<std::streamsize>(length / 2));
    ++torn;
  }
  // One unlisted file per signal of the open segment.
  ASSERT_EQ(torn, 2);

  auto service = NewService(user.Path());
  ASSERT_TRUE(service.ok()) << service.Message();
  const std::string stored = benchmarks + "/" + storage.Uuid();
  // The expected title is the prefix plus the local date and time of t0, the recording's earliest
  // sample.
  const std::string title = kRecoveredTitlePrefix + LocalDateAndTime(t0);
  EXPECT_TRUE(log.Contains("Unfinished test recording found in " + benchmarks + "/temp was stored as " + stored +
                           " with the title \"" + title + "\""));
  EXPECT_TRUE(log.WaitFor("Loaded 1 stored benchmarks from " + benchmarks));

  // Listed like any other test, with everything it held.
  auto test = (*service)->Test(storage.Uuid());
  ASSERT_TRUE(test.ok()) << test.Message();
  EXPECT_EQ((*test)->Title(), title);
  EXPECT_EQ((*test)->Path(), stored);
  ASSERT_EQ((*test)->ManualSamplesCount(), 1);
  auto manual = (*service)->LoadManualBenchmarkData(storage.Uuid(), 10, "");
  ASSERT_TRUE(manual.ok()) << manual.Message();
  EXPECT_EQ(manual->groups[0].Samples(), (std::vector<Sample>{Sample(1, t0, true, 1), Sample(2, t0, true, 2)}));
  const auto segments = (*test)->ContinuousSegments();
  ASSERT_EQ(segments.size(), 2U);
  EXPECT_EQ(segments[0]->SamplesCount(), 5U);
  // 10 samples per signal; the half records add nothing.
  EXPECT_EQ(segments[1]->SamplesCount(), 20U);  // the torn records cut off
  // From is the first open sample of signal 1, and To is the last sample of signal 2 at 19 ms +
  // 500 µs.
  EXPECT_EQ(segments[1]->From(), t0 + 10ms);
  EXPECT_EQ(segments[1]->To(), t0 + 19ms + 500us);
  auto reread = LoadStorage(stored);
  ASSERT_TRUE(reread.ok()) << reread.Message();
  // The read-back matches the written sequences exactly, sample by sample.
  EXPECT_EQ(ReadSignal(**reread, 0, 1), closed);
  EXPECT_EQ(ReadSignal(**reread, 1, 1), open1);
  EXPECT_EQ(ReadSignal(**reread, 1, 2), open2);

  // The recorder starts afresh, and the recovered test can be deleted.
  EXPECT_TRUE((*service)->Recorder()->Empty());
  EXPECT_EQ((*service)->Recorder()->Title(), "");
  ASSERT_TRUE((*service)->DeleteBenchmark(storage.Uuid()).ok());
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_TRUE((*service)->ListBenchmarks().empty());
}

// Makes a file impossible to remove (and so its folder), and undoes it.
class Undeletable {
 public:
  explicit Undeletable(std::string file) : file_(std::move(file)) {
    // Without root, removing write permission from the parent folder blocks unlinking the file and
    // so removing the folder. Root ignores permission bits, so the immutable inode flag is set
    // through `ioctl` instead.
    if (::geteuid() != 0) {
      folder_ = fs::path(file_).parent_path().string();
      made_ = ::chmod(folder_.c_str(), 0555) == 0;
      return;
    }
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      made_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
  }
  // Undone on destruction so that the test folder can be cleaned up.
  ~Undeletable() { Undo(); }
  Undeletable(const Undeletable&) = delete;
  Undeletable& operator=(const Undeletable&) = delete;

  bool Made() const { return made_; }
  // `made_` is reset first, so repeated calls do nothing.
  void Undo() {
    if (!made_) return;
    made_ = false;
    if (!folder_.empty()) {
      ::chmod(folder_.c_str(), 0755);
      return;
    }
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // Only the immutable bit is cleared; the file's other flags stay as read.
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }

 private:
  std::string file_;
  std::string folder_;
  bool made_ = false;
};

TEST(ServiceDeleteTest, AFailureOnOneOfTwoFoldersLeavesTheListAsItWas) {
  TestFolder user;
  const std::string benchmarks = user.Path("benchmarks");
  fs::create_directory(benchmarks);
  // Two folders of one test (a copy made by hand).
  const std::string uuid = StoreTest(benchmarks + "/a-test", "twice");
  fs::copy(benchmarks + "/a-test", benchmarks + "/b-copy");
  Undeletable locked(benchmarks + "/b-copy/benchmark.bin");
  // Skipped where neither method takes effect, for example on a file system without the immutable
  // flag.
  if (!locked.Made()) GTEST_SKIP() << "cannot make a file undeletable here";

  thraxel::testing::LogCapture log;
  auto service = NewService(user.Path());
  ASSERT_TRUE(service.ok()) << service.Message();
  // Both copies are loaded and listed.
  ASSERT_TRUE(log.WaitFor("Loaded 2 stored benchmarks from " + benchmarks));

  // The failure on the locked copy must leave both entries listed.
  EXPECT_FALSE((*service)->DeleteBenchmark(uuid).ok());
  EXPECT_EQ((*service)->ListBenchmarks().size(), 2U);

  locked.Undo();
  // Once unlocked, one delete removes both folders of the UUID.
  ASSERT_TRUE((*service)->DeleteBenchmark(uuid).ok());
  EXPECT_TRUE((*service)->ListBenchmarks().empty());
  EXPECT_FALSE(fs::exists(benchmarks + "/a-test"));
  EXPECT_FALSE(fs::exists(benchmarks + "/b-copy"));
}

TEST(ServiceStartTest, DescriptorsThatAreNotRegularFilesNeverHoldUpTheStart) {
  thraxel::testing::LogCapture log;
  TestFolder user;
  const std::string benchmarks = user.Path("benchmarks");
  fs::create_directory(benchmarks);
  const std::string good = StoreTest(benchmarks + "/c-good", "good");
  std::vector<std::string> fifos;
  // Descriptors that are FIFOs sit in a stored-test folder and in the working folder; a symlink to
  // /dev/null stands in a third folder.
  for (const std::string& folder : {benchmarks + "/a-fifo", benchmarks + "/temp"}) {
    fs::create_directory(folder);
    fifos.push_back(folder + "/benchmark.bin");
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0666), 0);
  }
  fs::create_directory(benchmarks + "/b-device");
  fs::create_symlink("/dev/null", benchmarks + "/b-device/benchmark.bin");

  // The start runs on its own thread so that a hang is measured instead of blocking the test.
  auto starting = std::async(std::launch::async, [&] { return NewService(user.Path()); });
  // Captured before any writer is offered, so it tells whether the start finished on its own
  // within 30 s.
  const bool started = starting.wait_for(30s) == std::future_status::ready;
  // A reader stuck on a FIFO would wait for ever: give it a writer.
  while (starting.wait_for(10ms) != std::future_status::ready || !log.Contains("Loaded ")) {
    for (const std::string& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  ASSERT_TRUE(started) << "the start waited for a FIFO";
  auto service = starting.get();
  ASSERT_TRUE(service.ok()) << service.Message();
  EXPECT_TRUE(log.WaitFor("Loaded 1 stored benchmarks from " + benchmarks));
  ASSERT_EQ((*service)->ListBenchmarks().size(), 1U);
  EXPECT_EQ((*service)->ListBenchmarks()[0]->Uuid(), good);
  EXPECT_TRUE(
      log.Contains("Skipping benchmark folder " + benchmarks + "/a-fifo: " + fifos[0] + ": not a regular file"));
  EXPECT_TRUE(log.Contains("Skipping benchmark folder " + benchmarks + "/b-device: " + benchmarks +
                           "/b-device/benchmark.bin: not a regular file"));
  // The working folder with the FIFO was set aside, as it cannot be read.
  EXPECT_TRUE(log.Contains("Unfinished test recording found in " + benchmarks + "/temp was moved to "));
  EXPECT_TRUE((*service)->Recorder()->Empty());
}

TEST(ServiceStartTest, AnUnusableTestFolderFailsTheStart) {
  TestFolder user;
  // A regular file occupies the path of the test folder.
  WriteFile(user.Path("benchmarks"), "a file where the test folder belongs");
  auto service = NewService(user.Path());
  ASSERT_FALSE(service.ok());
  // The error names the unusable path.
  EXPECT_NE(service.Message().find(user.Path("benchmarks")), std::string::npos) << service.Message();
}

TEST(SystemSnapshotTest, SettersNotifyOnlyOnARealChange) {
  auto sys = NewSystem();
  auto changes = sys->WatchChanges(0, "test");
  changes->Next();  // the watch starts with one update pending

  ::benchmark::Board board;
  board.set_path("simulated_1");
  sys->SetBoard(board);
  // Setting an identical board again is not a change.
  sys->SetBoard(board);
  EXPECT_EQ(sys->ChangeCount(), 1U);
  // Returns at once, because the first change left an update pending.
  changes->Next();  // notified
  board.set_ready(true);
  sys->SetBoard(board);
  // Same path, different content: a change that replaces the entry.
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
  // New input → 4, closed → 5, and setting the same input again stays at 5.
  EXPECT_EQ(sys->ChangeCount(), 5U);

  ::benchmark::Transformation transformation;
  transformation.set_alias("power");
  sys->SetTransformations({transformation});
  sys->SetTransformations({transformation});
  sys->SetTransformations({transformation, transformation});
  // {t} → 6, the same list again stays at 6, and {t, t} → 7.
  EXPECT_EQ(sys->ChangeCount(), 7U);

  sys->SetDebug(false);
  sys->SetDebug(true);
  sys->SetLowPassFilter(1);
  sys->SetLowPassFilter(1);
  sys->SetLowPassFilter(std::numeric_limits<float>::quiet_NaN());
  sys->SetLowPassFilter(std::numeric_limits<float>::quiet_NaN());  // a NaN always counts
  // `SetDebug(false)` matches the initial state and does not count; debug true → 8, cutoff 1 → 9,
  // the repeated 1 stays, and each NaN compares unequal, giving 10 and 11.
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
