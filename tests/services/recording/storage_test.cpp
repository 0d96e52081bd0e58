/*
 * Tests the Storage of one recording: a folder holding the descriptor benchmark.bin and per-signal
 * c-<uuid>.bin sample files. Helpers read the descriptor straight from disk, list the folder and
 * read a signal back through a ContinuousDataReader, so each test compares what Storage reports
 * with what lies on disk. The tests cover creation, the title and manual-sample limits, the
 * segment limit, per-signal timestamp order, file splitting, reloading, moving, recovery after a
 * partial write and refusal of descriptors that are not bounded regular files. Several tests
 * change process-wide state (umask, TZ, RLIMIT_FSIZE, the SIGXFSZ handler) and restore it
 * afterwards.
 */
#include "services/recording/storage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/recording/continuous_record.h"
#include "services/recording/timestamp_conversion.h"
#include "test_folder.h"
#include "test_times.h"

namespace thraxel::recording {
namespace {

using resources::Sample;
using resources::TimePoint;
using testing::ReadFile;
using testing::TestFolder;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2024-05-01 12:00:00 UTC plus `ms` milliseconds.
using testing::Ms;

::benchmark::Benchmark DescriptorOnDisk(const std::string& folder) {
  ::benchmark::Benchmark bmk;
  // EXPECT, not ASSERT, so a bad file fails the test but still returns a message to compare.
  EXPECT_TRUE(bmk.ParseFromString(ReadFile(folder + "/benchmark.bin")));
  return bmk;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Sorted so lists compare the same whatever order the directory yields.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Sample> ReadSignal(const Storage& storage, int segment, resources::SignalID signal) {
  Result<std::unique_ptr<ContinuousDataReader>> reader = storage.NewContinuousDataReader({signal, segment, 0, 0});
  EXPECT_TRUE(reader.ok()) << reader.Message();
  std::vector<Sample> samples;
  if (!reader.ok()) return samples;
  for (;;) {
    Sample sample;
    Result<bool> next = (*reader)->Next(sample);
    EXPECT_TRUE(next.ok()) << next.Message();
    // Stops at the end or at the first error, which has already failed the test; the samples read
    // so far are returned.
    if (!next.ok() || !*next) break;
    samples.push_back(sample);
  }
  return samples;
}

std::shared_ptr<Storage> MakeStorage(const TestFolder& folder, StorageOptions options = {}) {
  Result<std::shared_ptr<Storage>> storage = NewStorage(folder.Path("test"), options);
  EXPECT_TRUE(storage.ok()) << storage.Message();
  // nullptr on failure so callers can ASSERT_TRUE(storage) before using it.
  return storage.ok() ? *storage : nullptr;
}

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx" in lowercase hexadecimal.
bool IsVersion4Uuid(const std::string& text) {
  // 32 hexadecimal digits plus 4 hyphens.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Hyphens split the digits into groups of 8-4-4-4-12.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 holds the version digit and index 19 the variant digit.
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

// Sets the process time zone for one test.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // Saved only when set, so the destructor can tell an unset TZ from a set one.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // tzset makes the C library re-read TZ for later local-time formatting.
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // Restores the absence of TZ when none was set before.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(StorageTest, NewStorageWritesAFreshDescriptor) {
  TestFolder folder;
  // umask 0 during creation so the modes checked below are those Storage asks for, not narrowed by
  // the runner's mask.
  const mode_t oldMask = umask(0);
  auto storage = MakeStorage(folder);
  umask(oldMask);
  ASSERT_TRUE(storage);
  const std::string path = folder.Path("test");

  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The folder is 0755 and the descriptor 0666.
  EXPECT_EQ(info.st_mode & 0777, 0755U);
  ASSERT_EQ(stat((path + "/benchmark.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666U);
  // A new storage holds only its descriptor; no sample file exists before data is written.
  EXPECT_EQ(FolderEntries(path), std::vector<std::string>{"benchmark.bin"});

  const ::benchmark::Benchmark bmk = DescriptorOnDisk(path);
  EXPECT_EQ(bmk.version(), 1);
  EXPECT_TRUE(IsVersion4Uuid(bmk.uuid())) << bmk.uuid();
  EXPECT_TRUE(bmk.has_snapshot());
  // The snapshot is present but empty: zero serialized bytes.
  EXPECT_EQ(bmk.snapshot().ByteSizeLong(), 0U);
  EXPECT_TRUE(bmk.title().empty());
  EXPECT_EQ(bmk.manual_samples_size(), 0);
  EXPECT_EQ(bmk.continuous_segments_size(), 0);

  EXPECT_EQ(storage->Uuid(), bmk.uuid());
  EXPECT_EQ(storage->Path(), path);
  EXPECT_EQ(storage->Version(), 1);
  // With no data written, both times are kZeroTimePoint.
  EXPECT_EQ(storage->StartTime(), kZeroTimePoint);
  EXPECT_EQ(storage->EndTime(), kZeroTimePoint);
  EXPECT_EQ(storage->Segment(), nullptr);
  EXPECT_TRUE(storage->ContinuousSegments().empty());

  auto other = NewStorage(folder.Path("other"));
  ASSERT_TRUE(other.ok());
  // Each new storage gets its own uuid.
  EXPECT_NE((*other)->Uuid(), storage->Uuid());
}

TEST(StorageTest, NewStorageOnAnExistingPathCreatesNothing) {
  TestFolder folder;
  fs::create_directory(folder.Path("taken"));
  testing::WriteFile(folder.Path("taken/keep.txt"), "x");
  testing::WriteFile(folder.Path("file"), "y");

  // An existing folder and an existing plain file are refused with the same message.
  for (const std::string name : {"taken", "file"}) {
    Result<std::shared_ptr<Storage>> storage = NewStorage(folder.Path(name));
    EXPECT_EQ(storage.Message(), "the folder already exists: " + folder.Path(name));
  }
  // The refused calls leave what was there untouched.
  EXPECT_EQ(FolderEntries(folder.Path("taken")), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(ReadFile(folder.Path("file")), "y");

  Result<std::shared_ptr<Storage>> orphan = NewStorage(folder.Path("missing/test"));
  EXPECT_FALSE(orphan.ok());
  // A missing parent fails and is not created.
  EXPECT_FALSE(fs::exists(folder.Path("missing")));
}

TEST(StorageTest, TitleIsLimitedTo100Bytes) {
  TestFolder folder;
  auto storage = MakeStorage(folder);
  ASSERT_TRUE(storage);
  // 101 bytes is refused, leaving memory and disk unchanged; exactly 100 is accepted below.
  EXPECT_EQ(storage->SetTitle(std::string(101, 'a')).Message(), "title must be less than 100 characters");
  EXPECT_EQ(storage->Title(), "");
  EXPECT_EQ(DescriptorOnDisk(storage->Path()).title(), "");

  const std::string title(100, 'b');
  ASSERT_TRUE(storage->SetTitle(title).ok());
  EXPECT_EQ(storage->Title(), title);
  EXPECT_EQ(DescriptorOnDisk(storage->Path()).title(), title);
}

// For the tests that save hundreds of times.
StorageOptions Unsynced() {
  StorageOptions options;
  options.syncSaves = false;
  return options;
}

TEST(StorageTest, ManualSamplesAreKeptInOrderUpTo512) {
  TestFolder folder;
  auto storage = MakeStorage(folder, Unsynced());
  ASSERT_TRUE(storage);
  // An empty group is refused.
  EXPECT_EQ(storage->WriteManualSamples(Ms(0), {}).Message(), "no samples to write");

  for (int i = 0; i < kMaxManualSamples; ++i) {
    // Group i is stamped i*100 ms while its samples lie 3 and 7 ms earlier: sample times need not
    // match the group's timestamp.
    const Status written = storage->WriteManualSamples(
        Ms(i * 100), {Sample(1, Ms(i * 100 - 3), true, static_cast<float>(i)), Sample(2, Ms(i * 100 - 7), false, -1)});
    ASSERT_TRUE(written.ok()) << written.Message();
  }
  // The 513th group is refused once the limit is reached.
  EXPECT_EQ(storage->WriteManualSamples(Ms(99999), {Sample(1, Ms(99999), true, 0)}).Message(),
            "maximum manual samples reached");
  EXPECT_EQ(storage->ManualSamplesCount(), 512);
  EXPECT_EQ(DescriptorOnDisk(storage->Path()).manual_samples_size(), 512);
  EXPECT_EQ(storage->StartTime(), Ms(0));
  // End time comes from the last group's stamp: 511 * 100 ms.
  EXPECT_EQ(storage->EndTime(), Ms(511 * 100));

  auto loaded = LoadStorage(storage->Path());
  ASSERT_TRUE(loaded.ok()) << loaded.Message();
  // The same checks hold for the live storage and one reloaded from disk.
  for (const Storage* s : {storage.get(), loaded->get()}) {
    Result<std::vector<resources::SampleGroup>> groups = s->LoadManualSamples();
    ASSERT_TRUE(groups.ok());
    ASSERT_EQ(groups->size(), 512U);
    // The first, second and last groups.
    for (int i : {0, 1, 511}) {
      const resources::SampleGroup& group = (*groups)[static_cast<std::size_t>(i)];
      EXPECT_EQ(group.Timestamp(), Ms(i * 100));
      ASSERT_EQ(group.Samples().size(), 2U);
      EXPECT_EQ(group.Samples()[0], Sample(1, Ms(i * 100 - 3), true, static_cast<float>(i)));
      EXPECT_EQ(group.Samples()[1], Sample(2, Ms(i * 100 - 7), false, -1));
    }
  }
}

TEST(StorageTest, AtMost513ClosedSegments) {
  TestFolder folder;
  auto storage = MakeStorage(folder, Unsynced());
  ASSERT_TRUE(storage);
  // 512 segments, each closed after one sample.
  for (int i = 0; i < 512; ++i) {
    ASSERT_TRUE(storage->WriteContinuousSamples({Sample(1, Ms(i), true, 1)}).ok());
    ASSERT_TRUE(storage->NextContinuousSegment().ok());
  }
  ASSERT_EQ(storage->ContinuousSegments().size(), 512U);
  ASSERT_TRUE(storage->WriteContinuousSamples({Sample(1, Ms(512), true, 1)}).ok());  // opens the 513th
  ASSERT_TRUE(storage->NextContinuousSegment().ok());
  ASSERT_EQ(storage->ContinuousSegments().size(), 513U);

  // With 513 closed, the next write is refused before any segment opens.
  EXPECT_EQ(storage->WriteContinuousSamples({Sample(1, Ms(513), true, 1)}).Message(),
            "maximum number of segments reached");
  EXPECT_EQ(storage->Segment(), nullptr);
  // One descriptor plus one sample file per closed segment, each holding only signal 1.
  EXPECT_EQ(FolderEntries(storage->Path()).size(), 1U + 513U);  // no file was opened for the refused call
  EXPECT_EQ(DescriptorOnDisk(storage->Path()).continuous_segments_size(), 513);
  EXPECT_TRUE(storage->NextContinuousSegment().ok());  // nothing open: nothing happens
}

TEST(StorageTest, TimestampsRiseStrictlyPerSignal) {
  // Fixes the zone used for the times formatted in the error messages below.
  ZoneScope zone("UTC0");
  TestFolder folder;
  auto storage = MakeStorage(folder);
  ASSERT_TRUE(storage);
  const TimePoint t = Ms(250);
  ASSERT_TRUE(storage->WriteContinuousSamples({Sample(1, t, true, 1), Sample(2, t, true, 2)}).ok());

  // Signal 2 goes on; signal 1 repeats its time: the call stops there.
  const Status refused =
      storage->WriteContinuousSamples({Sample(2, t + std::chrono::milliseconds(1), true, 3), Sample(1, t, true, 4),
                                       Sample(2, t + std::chrono::milliseconds(2), true, 5)});
  // Signal 1's repeat is reported with its last accepted time and the new one, both t.
  EXPECT_EQ(refused.Message(),
            "continuous data must be saved with timestamps in ascending order. "
            "Last: 2024-05-01 12:00:00.25 +0000 UTC New: 2024-05-01 12:00:00.25 +0000 UTC");
  // Even one nanosecond earlier than the last time is refused.
  EXPECT_EQ(storage->WriteContinuousSamples({Sample(1, t - std::chrono::nanoseconds(1), true, 4)}).Message(),
            "continuous data must be saved with timestamps in ascending order. "
            "Last: 2024-05-01 12:00:00.25 +0000 UTC New: 2024-05-01 12:00:00.249999999 +0000 UTC");
  // A signal of its own may use that time.
  EXPECT_TRUE(storage->WriteContinuousSamples({Sample(3, t, true, 6)}).ok());

  ASSERT_TRUE(storage->NextContinuousSegment().ok());
  EXPECT_EQ(ReadSignal(*storage, 0, 1), (std::vector<Sample>{Sample(1, t, true, 1)}));
  // Signal 2 keeps t+1 ms, written before the call stopped, but not t+2 ms after the stop.
  EXPECT_EQ(ReadSignal(*storage, 0, 2),
            (std::vector<Sample>{Sample(2, t, true, 2), Sample(2, t + std::chrono::milliseconds(1), true, 3)}));
  EXPECT_EQ(ReadSignal(*storage, 0, 3), (std::vector<Sample>{Sample(3, t, true, 6)}));
  // 1 + 2 + 1 samples over the three signals.
  EXPECT_EQ(storage->ContinuousSegments()[0]->SamplesCount(), 4U);

  // The last accepted times outlive the segment.
  EXPECT_FALSE(storage->WriteContinuousSamples({Sample(1, t, true, 7)}).ok());
  // Any time after signal 1's last, here t+5 ms, is accepted again.
  EXPECT_TRUE(storage->WriteContinuousSamples({Sample(1, t + std::chrono::milliseconds(5), true, 7)}).ok());
}

TEST(StorageTest, FullFilesContinueInNewFilesAndAreListedWithTheirCounts) {
  // Default limit of a sample file's size in bytes.
  EXPECT_EQ(StorageOptions{}.maxSampleFileBytes, 500000000U);

  TestFolder folder;
  StorageOptions options = Unsynced();
  // A 200-byte limit forces each signal across several files.
  options.maxSampleFileBytes = 200;
  auto storage = MakeStorage(folder, options);
  ASSERT_TRUE(storage);

  std::vector<Sample> expected5;
  int n = 0;
  // 15 batches x 7 give 105 samples per signal, n = 0 to 104; signal 5 alternates validity and
  // carries n * 0.5.
  for (int batch = 0; batch < 15; ++batch) {
    std::vector<Sample> samples;
    for (int i = 0; i < 7; ++i, ++n) {
      samples.emplace_back(5, Ms(n), n % 2 == 0, static_cast<float>(n) * 0.5F);
      samples.emplace_back(6, Ms(n), true, 1.0F);
      // The signal 5 sample just added, pushed before signal 6's.
      expected5.push_back(samples[samples.size() - 2]);
    }
    ASSERT_TRUE(storage->WriteContinuousSamples(samples).ok());
  }

  // While the segment is open its full files are counted, but the segment
  // reaches benchmark.bin only when it closes.
  const uint64_t closedCount = storage->Segment()->SamplesCount();
  EXPECT_GT(closedCount, 0U);
  // The open segment is not yet in the descriptor.
  EXPECT_EQ(DescriptorOnDisk(storage->Path()).continuous_segments_size(), 0);

  ASSERT_TRUE(storage->NextContinuousSegment().ok());
  const ::benchmark::Benchmark bmk = DescriptorOnDisk(storage->Path());
  ASSERT_EQ(bmk.continuous_segments_size(), 1);
  const auto& files = bmk.continuous_segments(0).signal_sample_files();
  ASSERT_EQ(files.count(5), 1U);
  // The samples overflowed at least once into a second file.
  ASSERT_GE(files.at(5).files_size(), 2);
  uint64_t total = 0;
  for (const auto& file : files.at(5).files()) {
    const std::string bytes = ReadFile(storage->Path() + "/c-" + file.uuid() + ".bin");
    // No file passes the 200-byte limit.
    EXPECT_LE(bytes.size(), 200U);
    uint64_t records = 0;
    // Counts records by their length bytes and compares with the count the descriptor lists for
    // that file.
    for (std::size_t at = 0; at < bytes.size(); at += 1 + static_cast<uint8_t>(bytes[at])) ++records;
    EXPECT_EQ(records, file.samples_count());
    total += file.samples_count();
  }
  // All 105 signal 5 samples are listed across its files.
  EXPECT_EQ(total, expected5.size());
  // Both signals wrote as many samples: 210 in all.
  EXPECT_EQ(storage->ContinuousSegments()[0]->SamplesCount(), 2 * expected5.size());
  EXPECT_EQ(ReadSignal(*storage, 0, 5), expected5);
}

TEST(StorageTest, SegmentTimesAndTestTimes) {
  TestFolder folder;
  auto storage = MakeStorage(folder);
  ASSERT_TRUE(storage);

  // The first sample written starts the segment, even when a later one of the
  // same call is older.
  ASSERT_TRUE(storage->WriteContinuousSamples({Sample(1, Ms(5), true, 1), Sample(2, Ms(3), true, 1)}).ok());
  auto open = storage->Segment();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->From(), Ms(5));
  EXPECT_EQ(open->To(), Ms(5));
  EXPECT_EQ(open->SamplesCount(), 0U);  // no file closed yet
  ASSERT_TRUE(storage->WriteContinuousSamples({Sample(2, Ms(7), true, 1)}).ok());
  // To follows the newest sample time, Ms(7).
  EXPECT_EQ(storage->Segment()->To(), Ms(7));
  ASSERT_TRUE(storage->NextContinuousSegment().ok());

  const auto segments = storage->ContinuousSegments();
  ASSERT_EQ(segments.size(), 1U);
  EXPECT_EQ(segments[0]->From(), Ms(5));
  EXPECT_EQ(segments[0]->To(), Ms(7));
  // Two samples from the first call and one from the second.
  EXPECT_EQ(segments[0]->SamplesCount(), 3U);
  EXPECT_EQ(storage->StartTime(), Ms(5));  // continuous data only
  EXPECT_EQ(storage->EndTime(), Ms(7));

  // A manual group at Ms(1) moves the start earlier.
  ASSERT_TRUE(storage->WriteManualSamples(Ms(1), {Sample(1, Ms(1), true, 0)}).ok());
  EXPECT_EQ(storage->StartTime(), Ms(1));
  EXPECT_EQ(storage->EndTime(), Ms(7));
  // The group's stamp Ms(9), not its sample's Ms(8), sets the end.
  ASSERT_TRUE(storage->WriteManualSamples(Ms(9), {Sample(1, Ms(8), true, 0)}).ok());
  EXPECT_EQ(storage->EndTime(), Ms(9));
}

TEST(StorageTest, LoadedStorageReadsWhatWasWritten) {
  TestFolder folder;
  auto storage = MakeStorage(folder);
  ASSERT_TRUE(storage);
  ::benchmark::System snapshot;
  snapshot.set_debug(true);
  snapshot.add_boards()->set_path("simulated_1");
  snapshot.mutable_timestamp()->set_seconds(1'714'564'800);
  ASSERT_TRUE(storage->SetSnapshot(snapshot).ok());
  ASSERT_TRUE(storage->SetTitle("Thrust sweep").ok());
  ASSERT_TRUE(storage->WriteManualSamples(Ms(0), {Sample(1, Ms(0), true, 2)}).ok());
  ASSERT_TRUE(storage->WriteContinuousSamples({Sample(1, Ms(1), true, 3), Sample(1, Ms(2), false, 4)}).ok());
  // Closing lists the segment in the descriptor before reloading.
  ASSERT_TRUE(storage->Close().ok());

  auto loaded = LoadStorage(storage->Path());
  ASSERT_TRUE(loaded.ok()) << loaded.Message();
  const Storage& copy = **loaded;
  EXPECT_EQ(copy.Uuid(), storage->Uuid());
  EXPECT_EQ(copy.Title(), "Thrust sweep");
  EXPECT_EQ(copy.Version(), 1);
  // The snapshot must match field for field after the round trip.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(copy.Snapshot(), snapshot));
  EXPECT_EQ(copy.ManualSamplesCount(), 1);
  ASSERT_EQ(copy.ContinuousSegments().size(), 1U);
  // Start comes from the manual group at Ms(0), end from the continuous data at Ms(2).
  EXPECT_EQ(copy.StartTime(), Ms(0));
  EXPECT_EQ(copy.EndTime(), Ms(2));
  EXPECT_EQ(ReadSignal(copy, 0, 1), (std::vector<Sample>{Sample(1, Ms(1), true, 3), Sample(1, Ms(2), false, 4)}));
}

TEST(StorageTest, MoveClosesTheSegmentAndRenamesTheFolder) {
  TestFolder folder;
  auto storage = MakeStorage(folder);
  ASSERT_TRUE(storage);
  ASSERT_TRUE(storage->WriteContinuousSamples({Sample(1, Ms(1), true, 3)}).ok());

  fs::create_directory(folder.Path("busy"));
  testing::WriteFile(folder.Path("busy/x"), "x");
  // A move onto a non-empty folder fails and leaves the path unchanged.
  EXPECT_FALSE(storage->Move(folder.Path("busy")).ok());
  EXPECT_EQ(storage->Path(), folder.Path("test"));

  // The move succeeds onto a free name, here the storage's own uuid.
  ASSERT_TRUE(storage->Move(folder.Path(storage->Uuid())).ok());
  EXPECT_EQ(storage->Path(), folder.Path(storage->Uuid()));
  EXPECT_FALSE(fs::exists(folder.Path("test")));
  // The segment open before the move is now in the descriptor.
  EXPECT_EQ(DescriptorOnDisk(storage->Path()).continuous_segments_size(), 1);
  EXPECT_EQ(ReadSignal(*storage, 0, 1), (std::vector<Sample>{Sample(1, Ms(1), true, 3)}));

  // Delete removes the whole folder.
  ASSERT_TRUE(storage->Delete().ok());
  EXPECT_FALSE(fs::exists(storage->Path()));
}

// Records in the open (not yet listed) sample file of each signal.
std::map<resources::SignalID, std::size_t> RecordsInOpenFiles(const Storage& storage) {
  std::map<resources::SignalID, std::size_t> records;
  for (const std::string& name : FolderEntries(storage.Path())) {
    // Only sample files count.
    if (!name.starts_with("c-")) continue;
    const std::string bytes = ReadFile(storage.Path() + "/" + name);
    std::size_t count = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 1 + static_cast<uint8_t>(bytes[at])) ++count;
    // Empty files name no signal and are skipped.
    if (count == 0) continue;
    // The first record gives the file's signal.
    auto first = DecodeContinuousSample(std::string_view(bytes).substr(1, static_cast<uint8_t>(bytes[0])));
    EXPECT_TRUE(first.ok());
    if (first.ok()) records[first->SignalID()] = count;
  }
  return records;
}

TEST(StorageTest, AFailedWriteKeepsWholeRecordsAndTheFailedSamplesCanBeWrittenAgain) {
  TestFolder folder;
  auto storage = MakeStorage(folder);
  ASSERT_TRUE(storage);
  std::vector<Sample> samples;
  std::map<resources::SignalID, std::vector<Sample>> bySignal;
  // 200 samples per signal, interleaved as 1, 2, 1, 2 and so on.
  for (int i = 0; i < 200; ++i) {
    for (resources::SignalID signal : {1, 2}) {
      samples.emplace_back(signal, Ms(i), true, static_cast<float>(i * signal));
      bySignal[signal].push_back(samples.back());
    }
  }

  // Files may not grow beyond 1000 bytes for a moment (a full disk): the
  // batch's write stops part way through a record of each signal.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  // Ignoring SIGXFSZ turns a write past the size limit into a failed write instead of ending the
  // process.
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  // The soft limit drops to 1000 bytes while the hard limit stays.
  const rlimit small{1000, limit.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  const Status failed = storage->WriteContinuousSamples(samples);
  // Restored right after the write so the file reads below work.
  setrlimit(RLIMIT_FSIZE, &limit);
  sigaction(SIGXFSZ, &old, nullptr);
  // The failure is reported as a failed write.
  EXPECT_NE(failed.Message().find("write "), std::string::npos) << failed.Message();

  // Each signal goes on from its last record on the disk: the samples that
  // failed are accepted again.
  const auto written = RecordsInOpenFiles(*storage);
  ASSERT_EQ(written.size(), 2U);
  std::vector<Sample> retry;
  for (int i = 0; i < 200; ++i) {
    for (resources::SignalID signal : {1, 2}) {
      // Each signal resumes at its first sample not on disk: with 90 records of signal 1 written,
      // its retry starts at sample 90.
      if (static_cast<std::size_t>(i) >= written.at(signal))
        retry.push_back(bySignal[signal][static_cast<std::size_t>(i)]);
    }
  }
  ASSERT_GT(retry.size(), 0U);
  // Some, but not all, samples got to disk.
  ASSERT_LT(retry.size(), samples.size());
  ASSERT_TRUE(storage->WriteContinuousSamples(retry).ok());
  ASSERT_TRUE(storage->NextContinuousSegment().ok());

  for (resources::SignalID signal : {1, 2}) EXPECT_EQ(ReadSignal(*storage, 0, signal), bySignal[signal]) << signal;
  // The retried samples complete both signals: 400 in all, ending at Ms(199).
  EXPECT_EQ(storage->ContinuousSegments()[0]->SamplesCount(), 400U);
  EXPECT_EQ(storage->ContinuousSegments()[0]->To(), Ms(199));
}

// The descriptor is read only from a regular file of bounded size; anything
// else is refused at once, without waiting for a writer.
TEST(StorageTest, OnlyARegularDescriptorOfBoundedSizeIsRead) {
  TestFolder folder;
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> make;
    std::string error;  // after the file's path
  };
  // A FIFO, a symlink to a device, a folder and a sparse file one byte over kMaxDescriptorBytes.
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }, ": not a regular file"},
      {"device", [](const std::string& file) { fs::create_symlink("/dev/null", file); }, ": not a regular file"},
      {"folder", [](const std::string& file) { fs::create_directory(file); }, ": not a regular file"},
      {"huge",
       [](const std::string& file) {
         testing::WriteFile(file, "");
         fs::resize_file(file, kMaxDescriptorBytes + 1);  // sparse: takes no room
       },
       ": file too large (" + std::to_string(kMaxDescriptorBytes + 1) + " bytes)"},
  };
  for (const Case& c : cases) {
    const std::string test = folder.Path(c.name);
    fs::create_directory(test);
    const std::string file = test + "/benchmark.bin";
    c.make(file);
    // Loads on another thread so a blocked load shows up as a timeout, not a hung test.
    auto loading = std::async(std::launch::async, [&] { return LoadStorage(test).Message(); });
    // A reader stuck on the FIFO would wait for ever: give it a writer.
    const bool prompt = loading.wait_for(20s) == std::future_status::ready;
    // Keeps opening the file for writing until the load returns, so a reader blocked on the FIFO
    // is released and the future can be collected.
    while (loading.wait_for(10ms) != std::future_status::ready) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // A nonblocking open of a FIFO with no reader fails, so the loop simply tries again.
      if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(prompt) << c.name;
    // Each error is the descriptor's path followed by the case's text.
    EXPECT_EQ(loading.get(), file + c.error) << c.name;
  }
}

}  // namespace
}  // namespace thraxel::recording
