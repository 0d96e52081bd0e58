// Damaged test files give clear errors and never crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "services/recording/storage.h"
#include "test_folder.h"
#include "test_times.h"

namespace thraxel::recording {
namespace {

using resources::Sample;
using resources::TimePoint;
using testing::ReadFile;
using testing::TestFolder;
using testing::WriteFile;

using testing::Ms;

// Reads a signal to its end or first error; returns the samples and the error.
std::pair<std::vector<Sample>, std::string> ReadAll(const Storage& storage, int segment, resources::SignalID signal) {
  // Samples read before an error are kept, so a test can check how far reading got.
  std::vector<Sample> samples;
  auto reader = storage.NewContinuousDataReader({signal, segment, 0, 0});
  if (!reader.ok()) return {samples, reader.Message()};
  for (;;) {
    Sample sample;
    Result<bool> next = (*reader)->Next(sample);
    if (!next.ok()) return {samples, next.Message()};
    // Next yields false at the end of the data, reported as an empty error.
    if (!*next) return {samples, ""};
    samples.push_back(sample);
  }
}

// Closes after writing two manual samples and count continuous samples per signal 1 and 2, at
// Ms(1) to Ms(count), signal 2 all invalid and negative.
std::shared_ptr<Storage> Recorded(const TestFolder& folder, int count) {
  auto storage = NewStorage(folder.Path("test"));
  EXPECT_TRUE(storage.ok());
  (*storage)->SetTitle("damaged").ok();
  EXPECT_TRUE((*storage)->WriteManualSamples(Ms(0), {Sample(1, Ms(0), true, 1), Sample(2, Ms(0), true, 2)}).ok());
  std::vector<Sample> samples;
  for (int i = 1; i <= count; ++i) {
    samples.emplace_back(1, Ms(i), true, static_cast<float>(i));
    samples.emplace_back(2, Ms(i), false, static_cast<float>(-i));
  }
  EXPECT_TRUE((*storage)->WriteContinuousSamples(samples).ok());
  // Closing lists the segment in benchmark.bin, which SampleFile reads.
  EXPECT_TRUE((*storage)->Close().ok());
  return *storage;
}

std::string SampleFile(const Storage& storage, resources::SignalID signal) {
  ::benchmark::Benchmark bmk;
  // The first sample file of the signal, named c-<uuid>.bin inside the storage folder.
  EXPECT_TRUE(bmk.ParseFromString(ReadFile(storage.Path() + "/benchmark.bin")));
  return storage.Path() + "/c-" +
         bmk.continuous_segments(0).signal_sample_files().at(static_cast<int32_t>(signal)).files(0).uuid() + ".bin";
}

TEST(StorageDamageTest, ATruncatedSampleFileEndsWithAClearError) {
  TestFolder folder;
  auto storage = Recorded(folder, 20);
  const std::string file = SampleFile(*storage, 1);
  const std::string bytes = ReadFile(file);
  // Find where the last record starts, then cut it in half.
  std::size_t at = 0;
  std::size_t start = 0;
  // Records are a length byte then that many bytes; walking them leaves start at the last record,
  // e.g. lengths 9 and 9 give starts 0 and 10.
  while (at < bytes.size()) {
    start = at;
    at += 1 + static_cast<uint8_t>(bytes[at]);
  }
  // Keeps the last record's length byte and only three of its bytes.
  WriteFile(file, bytes.substr(0, start + 4));

  auto [samples, error] = ReadAll(*storage, 0, 1);
  // 19 of the 20 records survive whole; the error gives the offset where the cut record starts.
  EXPECT_EQ(samples.size(), 19U);
  EXPECT_EQ(error, "truncated sample record at byte " + std::to_string(start) + " of " + file);
  // The other signal is untouched.
  EXPECT_EQ(ReadAll(*storage, 0, 2).first.size(), 20U);
}

TEST(StorageDamageTest, DamagedOrMissingSampleFilesGiveErrors) {
  TestFolder folder;
  auto storage = Recorded(folder, 5);
  const std::string file = SampleFile(*storage, 1);
  std::string bytes = ReadFile(file);
  bytes[1] = '\xff';  // the first record's first tag byte
  bytes[2] = '\xff';
  WriteFile(file, bytes);
  // Damage in the first record gives an error at byte 0 before any sample.
  EXPECT_EQ(ReadAll(*storage, 0, 1).second, "unable to decode the sample record at byte 0 of " + file);

  const std::string other = SampleFile(*storage, 2);
  std::filesystem::remove(other);
  // A missing file reports the failed open with the system's error text.
  EXPECT_EQ(ReadAll(*storage, 0, 2).second, "open " + other + ": No such file or directory");
}

TEST(StorageDamageTest, MissingOrUndecodableDescriptorIsRefused) {
  TestFolder folder;
  // A folder without a descriptor cannot be loaded.
  std::filesystem::create_directory(folder.Path("empty"));
  EXPECT_EQ(LoadStorage(folder.Path("empty")).Message(),
            "open " + folder.Path("empty") + "/benchmark.bin: No such file or directory");

  auto storage = Recorded(folder, 5);
  const std::string descriptor = storage->Path() + "/benchmark.bin";
  const std::string bytes = ReadFile(descriptor);
  // Half of the descriptor is refused, not loaded in part.
  WriteFile(descriptor, bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(LoadStorage(storage->Path()).Message(), "unable to decode " + descriptor + ": the file is damaged");
}

// Whatever a damaged descriptor decodes to, every read works or fails cleanly.
void ExerciseLoaded(const Storage& storage) {
  (void)storage.Uuid();
  (void)storage.Title();
  (void)storage.Version();
  (void)storage.Snapshot();
  (void)storage.StartTime();
  (void)storage.EndTime();
  (void)storage.ManualSamplesCount();
  // Manual samples must load even from a damaged descriptor.
  ASSERT_TRUE(storage.LoadManualSamples().ok());
  const auto segments = storage.ContinuousSegments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    (void)segments[i]->From();
    (void)segments[i]->To();
    (void)segments[i]->SamplesCount();
    // Both recorded signals of each listed segment are read; errors are allowed, only a return is
    // required.
    for (resources::SignalID signal : {1, 2}) (void)ReadAll(storage, static_cast<int>(i), signal);
  }
}

TEST(StorageDamageTest, DamagedDescriptorsNeverCrash) {
  TestFolder folder;
  auto storage = Recorded(folder, 5);
  const std::string descriptor = storage->Path() + "/benchmark.bin";
  const std::string good = ReadFile(descriptor);
  // Fixed seed so every run damages the same bytes.
  std::mt19937 random(7);
  int loaded = 0;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = good;
    // The first rounds cut the file to each length from zero; later rounds overwrite three random
    // bytes.
    if (round < static_cast<int>(good.size())) {
      bytes.resize(static_cast<std::size_t>(round));  // every cut of the file
    } else {
      for (int e = 0; e < 3; ++e) bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    WriteFile(descriptor, bytes);
    auto result = LoadStorage(storage->Path());
    if (!result.ok()) {
      // A refused load must say it could not decode, not fail some other way.
      EXPECT_NE(result.Message().find("unable to decode"), std::string::npos) << result.Message();
      continue;
    }
    ++loaded;
    ExerciseLoaded(**result);
  }
  // Some damaged files still load, so ExerciseLoaded did run.
  EXPECT_GT(loaded, 0);
}

TEST(StorageDamageTest, SampleFileNamesMustBeUuids) {
  TestFolder folder;
  auto storage = Recorded(folder, 2);
  const std::string descriptor = storage->Path() + "/benchmark.bin";
  ::benchmark::Benchmark bmk;
  ASSERT_TRUE(bmk.ParseFromString(ReadFile(descriptor)));
  (*bmk.mutable_continuous_segments(0)->mutable_signal_sample_files())[1].mutable_files(0)->set_uuid("../../x");
  WriteFile(descriptor, bmk.SerializeAsString());
  auto loaded = LoadStorage(storage->Path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(ReadAll(**loaded, 0, 1).second, "invalid sample file name: ../../x");
  // The other signal still reads both of its samples.
  EXPECT_EQ(ReadAll(**loaded, 0, 2).first.size(), 2U);
}

}  // namespace
}  // namespace thraxel::recording
