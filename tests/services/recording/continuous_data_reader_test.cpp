/*
 * Writes a closed segment through the storage and reads it back with its continuous data readers,
 * one sample at a time and in batches. A reader starts at a cursor made of signal, segment, file
 * index and file offset. The cursor it reports after a read resumes a new reader at the following
 * record, and an offset of -1 marks the end. Only closed segments and recorded signals can be
 * read. Readers of one test share the files the storage opened, and a reader in progress keeps
 * reading after the storage closes.
 */
#include "services/recording/continuous_data_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/recording/storage.h"
#include "support/log_capture.h"
#include "test_folder.h"

namespace thraxel::recording {
namespace {

using resources::Sample;
using resources::TimePoint;
using testing::TestFolder;

// All timestamps are offsets from one fixed instant, so equal arguments give equal samples across
// calls.
TimePoint Us(int64_t us) { return TimePoint(std::chrono::seconds(1'714'564'800)) + std::chrono::microseconds(us); }

// A closed segment with `count` samples of signal 9 (and a few of signal 4).
std::shared_ptr<Storage> Recorded(const TestFolder& folder, int count, StorageOptions options,
                                  std::vector<Sample>& out) {
  auto storage = NewStorage(folder.Path("test"), options);
  EXPECT_TRUE(storage.ok());
  std::vector<Sample> batch;
  for (int i = 0; i < count; ++i) {
    // Sample i of signal 9 lies 37·i µs after the base, is inactive when i is a multiple of 3, and
    // has value i·0.25 − 100: i = 4 gives −99, active.
    out.emplace_back(9, Us(i * 37), i % 3 != 0, static_cast<float>(i) * 0.25F - 100.0F);
    batch.push_back(out.back());
    // Signal 4 samples are mixed in so a reader of signal 9 must pass over another signal's data.
    // They never go into out.
    if (i % 50 == 0) batch.emplace_back(4, Us(i * 37), true, 1.0F);
    // A batch is flushed once it reaches 100 samples, so it may hold 100 or 101.
    if (batch.size() >= 100) {
      EXPECT_TRUE((*storage)->WriteContinuousSamples(batch).ok());
      batch.clear();
    }
  }
  // The last batch may be empty if the loop had just flushed.
  EXPECT_TRUE((*storage)->WriteContinuousSamples(batch).ok());
  // Closing segment 0 makes it readable. An open segment is refused, as the refusal test shows.
  EXPECT_TRUE((*storage)->NextContinuousSegment().ok());
  return *storage;
}

TEST(ContinuousDataReaderTest, ReadsAcrossBlocksAndFiles) {
  struct Case {
    const char* name;
    int count;
    uint64_t maxFileBytes;
  };
  // 12000 records take about 300 kB: several 100000-byte blocks with records
  // cut at block edges; the small cap spreads them over many files.
  const Case cases[] = {{"one file", 12000, kMaxSampleFileBytes}, {"many files", 3000, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    std::vector<Sample> expected;
    auto storage = Recorded(folder, c.count, StorageOptions{c.maxFileBytes}, expected);

    // Signal 9, segment 0, from the start of its first file.
    auto reader = storage->NewContinuousDataReader({9, 0, 0, 0});
    ASSERT_TRUE(reader.ok()) << reader.Message();
    std::vector<Sample> got;
    Sample sample;
    for (;;) {
      Result<bool> next = (*reader)->Next(sample);
      ASSERT_TRUE(next.ok()) << next.Message();
      if (!*next) break;
      got.push_back(sample);
    }
    EXPECT_EQ(got, expected);
    // After the last record, the cursor's file offset is -1.
    EXPECT_EQ((*reader)->Cursor().fileOffset, -1);
    // Reading past the end keeps answering false without an error.
    Result<bool> after = (*reader)->Next(sample);
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(*after);

    auto batched = storage->NewContinuousDataReader({9, 0, 0, 0});
    ASSERT_TRUE(batched.ok());
    std::vector<Sample> inBatches;
    for (;;) {
      // Appends up to 333 samples and returns how many, so 0 ends the loop.
      Result<std::size_t> n = (*batched)->NextBatch(inBatches, 333);
      ASSERT_TRUE(n.ok()) << n.Message();
      if (*n == 0) break;
    }
    EXPECT_EQ(inBatches, expected);
  }
}

TEST(ContinuousDataReaderTest, CursorTellsTheNextRecord) {
  TestFolder folder;
  std::vector<Sample> expected;
  auto storage = Recorded(folder, 10, StorageOptions{}, expected);
  auto reader = storage->NewContinuousDataReader({9, 0, 0, 0});
  ASSERT_TRUE(reader.ok());
  Sample sample;
  ASSERT_TRUE(*(*reader)->Next(sample));
  ASSERT_TRUE(*(*reader)->Next(sample));
  // After two reads, the cursor points into file 0 at the third record.
  const ContinuousSamplesCursor cursor = (*reader)->Cursor();
  EXPECT_EQ(cursor.signalID, 9);
  EXPECT_EQ(cursor.fileIndex, 0);
  EXPECT_GT(cursor.fileOffset, 0);

  // A reader started at that position goes on with the third sample.
  auto resumed = storage->NewContinuousDataReader(cursor);
  ASSERT_TRUE(resumed.ok());
  ASSERT_TRUE(*(*resumed)->Next(sample));
  EXPECT_EQ(sample, expected[2]);

  // A file offset of -1 gives a reader that has already finished and yields nothing.
  auto finished = storage->NewContinuousDataReader({9, 0, 0, -1});
  ASSERT_TRUE(finished.ok());
  EXPECT_FALSE(*(*finished)->Next(sample));
}

TEST(ContinuousDataReaderTest, UnknownSegmentsAndSignalsAreRefused) {
  TestFolder folder;
  std::vector<Sample> expected;
  auto storage = Recorded(folder, 10, StorageOptions{}, expected);
  EXPECT_EQ(storage->NewContinuousDataReader({9, 1, 0, 0}).Message(), "invalid segment index");
  EXPECT_EQ(storage->NewContinuousDataReader({9, -1, 0, 0}).Message(), "invalid segment index");
  // Signal 77 was never recorded in the segment.
  EXPECT_EQ(storage->NewContinuousDataReader({77, 0, 0, 0}).Message(), "unable to locate signal id data file");

  // The open segment is not readable yet.
  ASSERT_TRUE(storage->WriteContinuousSamples({Sample(9, Us(999999), true, 1)}).ok());
  // The write opened segment 1, which is not closed, so it is still refused.
  EXPECT_EQ(storage->NewContinuousDataReader({9, 1, 0, 0}).Message(), "invalid segment index");
}

TEST(ContinuousDataReaderTest, ReadersShareTheTestsOpenFiles) {
  thraxel::testing::LogCapture log;
  TestFolder folder;
  std::vector<Sample> expected;
  auto storage = Recorded(folder, 10, StorageOptions{}, expected);
  auto first = storage->NewContinuousDataReader({9, 0, 0, 0});
  auto second = storage->NewContinuousDataReader({9, 0, 0, 0});
  ASSERT_TRUE(first.ok() && second.ok());
  Sample sample;
  ASSERT_TRUE(*(*first)->Next(sample));
  ASSERT_TRUE(*(*second)->Next(sample));
  // Both readers read the same file, yet the log shows it opened once, so the storage shares it.
  EXPECT_EQ(log.Count("Opened file: " + storage->Path() + "/c-"), 1U);

  ASSERT_TRUE(storage->Close().ok());
  EXPECT_EQ(log.Count("Closing file: " + storage->Path() + "/c-"), 1U);
  // A reader in progress keeps its file until it is done with it.
  std::vector<Sample> rest;
  // The first reader, one sample in, still gets the remaining nine after Close.
  ASSERT_TRUE((*first)->NextBatch(rest, 100).ok());
  EXPECT_EQ(rest.size(), expected.size() - 1);
}

}  // namespace
}  // namespace thraxel::recording
