/*
 * Drives the on-disk query cache directly: row blocks are appended, the completion percent is set,
 * and pages are read back by row offset. Constructing the cache empties its folder. A query keeps
 * a time file of 8-byte little-endian nanosecond offsets from its first row, and one value file
 * per signal of 5-byte records (a flag byte, then the value's bits little-endian). The record size
 * is fixed, so a row is found by its position. Errors are kept per query, and Cancel drops a
 * query's progress and files but leaves other queries' errors.
 */
#include "services/recording/continuous_query_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "test_folder.h"
#include "test_times.h"

namespace thraxel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using resources::Sample;
using resources::TimePoint;
using testing::ReadFile;
using testing::TestFolder;
using testing::WriteFile;

using testing::kStart;
const QueryParameters kQuery{"0b6f1c2e-5d2a-4c1e-9a43-1f2e3d4c5b6a", 0, 10ms, 5};

// Eight little-endian bytes: 10'000'000 becomes the hex bytes 80 96 98 00 00 00 00 00.
std::string Int64Record(int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// A flag byte followed by the value's bits, low byte first, 5 bytes in all. Three rows give a
// 15-byte value file.
std::string ValueRecord(uint8_t flag, float value) {
  const auto bits = std::bit_cast<uint32_t>(value);
  std::string bytes(1, static_cast<char>(flag));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(bits >> (8 * i)));
  return bytes;
}

// The files of the cache folder by content.
std::vector<std::string> FileContents(const std::string& folder) {
  std::vector<std::string> contents;
  // Sorted by content because the order of directory entries and the file names are not fixed.
  for (const auto& entry : fs::directory_iterator(folder)) contents.push_back(ReadFile(entry.path().string()));
  std::sort(contents.begin(), contents.end());
  return contents;
}

class QueryCacheTest : public ::testing::Test {
 protected:
  std::string Folder() const { return folder_.Path("coreCache"); }

  // Three rows: signal 2 alone, both signals (1 not active), signal 1 alone.
  void AppendThreeRows(ContinuousQueryCache& cache) {
    RowBlock rows;
    rows.AddSample(Sample(2, kStart, true, 1.5F));
    rows.EndRow(kStart);
    // Signal 1 first appears in the second row, so its value file needs padding for the first one.
    rows.AddSample(Sample(1, kStart + 10ms, false, -2));
    rows.AddSample(Sample(2, kStart + 10ms, true, 3));
    rows.EndRow(kStart + 10ms);
    ASSERT_TRUE(cache.AppendResult(kQuery, rows).ok());
    // The block is reused for a second append, so the cache must place these rows after the
    // earlier ones.
    rows.Clear();
    rows.AddSample(Sample(1, kStart + 25ms, true, 4));
    rows.EndRow(kStart + 25ms);
    ASSERT_TRUE(cache.AppendResult(kQuery, rows).ok());
  }

  TestFolder folder_;
};

TEST_F(QueryCacheTest, StartsWithAnEmptyFolderAndWritesFixedSizeRecords) {
  // A subfolder and a stale file must both be gone once the cache is constructed.
  fs::create_directories(Folder() + "/old");
  WriteFile(Folder() + "/stale.bin", "rows of an earlier run");
  ContinuousQueryCache cache(Folder());
  EXPECT_TRUE(fs::is_empty(Folder()));

  ASSERT_TRUE(cache.SetCacheCompletionPercent(kQuery, 0).ok());
  AppendThreeRows(cache);
  // Appending rows leaves the percent as set and only raises the row count.
  EXPECT_EQ(cache.IsCaching(kQuery).percent, 0);
  EXPECT_EQ(cache.IsCaching(kQuery).rows, 3);
  EXPECT_FALSE(cache.IsCached(kQuery));
  ASSERT_TRUE(cache.SetCacheCompletionPercent(kQuery, 100).ok());
  // Only 100 percent counts as cached.
  EXPECT_TRUE(cache.IsCached(kQuery));

  // Time file: nanoseconds from the first row; one value file per signal, the
  // one of signal 1 padded with an empty record for the row before it.
  std::vector<std::string> expected = {
      Int64Record(0) + Int64Record(10'000'000) + Int64Record(25'000'000),
      ValueRecord(0, 0) + ValueRecord(1, -2) + ValueRecord(2, 4),
      ValueRecord(2, 1.5F) + ValueRecord(2, 3) + ValueRecord(0, 0),
  };
  // Flag 0 marks a row without that signal, 1 an inactive sample and 2 an active one.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FileContents(Folder()), expected);
}

TEST_F(QueryCacheTest, PagesAreReadByPositionWhileTheRowsGrow) {
  thraxel::testing::LogCapture log;
  ContinuousQueryCache cache(Folder());
  // A query never started reads as empty with more set, since rows may still come, and IsCaching
  // reports -1 for it.
  auto none = cache.ReadResult(kQuery, 0, 10);
  ASSERT_TRUE(none.ok()) << none.Message();
  EXPECT_TRUE(none->rows.empty());
  EXPECT_TRUE(none->more);
  EXPECT_TRUE(log.Contains("No data generated yet"));
  EXPECT_EQ(cache.IsCaching(kQuery).percent, -1);

  ASSERT_TRUE(cache.SetCacheCompletionPercent(kQuery, 0).ok());
  AppendThreeRows(cache);
  ASSERT_TRUE(cache.SetCacheCompletionPercent(kQuery, 40).ok());

  // Rows still in the write buffers are read too.
  auto growing = cache.ReadResult(kQuery, 1, 10);
  ASSERT_TRUE(growing.ok()) << growing.Message();
  ASSERT_EQ(growing->rows.size(), 2U);
  EXPECT_TRUE(growing->more);  // not complete
  EXPECT_EQ(growing->total, 3);
  EXPECT_EQ(growing->rows[0].Timestamp(), kStart + 10ms);
  EXPECT_EQ(growing->rows[0].Samples(),
            (std::vector<Sample>{Sample(1, kStart + 10ms, false, -2), Sample(2, kStart + 10ms, true, 3)}));
  // Signal 2, missing from the last row, is left out rather than returned as an empty sample.
  EXPECT_EQ(growing->rows[1].Samples(), (std::vector<Sample>{Sample(1, kStart + 25ms, true, 4)}));

  RowBlock more;
  more.AddSample(Sample(3, kStart + 30ms, true, 7));
  more.EndRow(kStart + 30ms);
  // Signal 3 first appears in the fourth row.
  ASSERT_TRUE(cache.AppendResult(kQuery, more).ok());
  ASSERT_TRUE(cache.SetCacheCompletionPercent(kQuery, 100).ok());

  struct Case {
    uint64_t offset;
    int pageSize;
    std::size_t rows;
    bool more;
  };
  // With 4 rows complete, more is false once a page reaches row 4. Offset 0 with size 2 stops at
  // row 2 and has more, offset 2 with size 2 reaches the end, and offset 3 with size 5 gets the
  // single row left.
  for (const Case& c : std::vector<Case>{{0, 2, 2, true}, {2, 2, 2, false}, {3, 5, 1, false}, {0, 4, 4, false}}) {
    auto page = cache.ReadResult(kQuery, c.offset, c.pageSize);
    ASSERT_TRUE(page.ok()) << page.Message();
    EXPECT_EQ(page->rows.size(), c.rows) << c.offset;
    EXPECT_EQ(page->more, c.more) << c.offset;
    EXPECT_EQ(page->total, 4);
  }
  auto last = cache.ReadResult(kQuery, 3, 1);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->rows[0].Samples(), (std::vector<Sample>{Sample(3, kStart + 30ms, true, 7)}));

  // An offset equal to the total returns nothing and logs both numbers.
  auto beyond = cache.ReadResult(kQuery, 4, 10);
  ASSERT_TRUE(beyond.ok());
  EXPECT_TRUE(beyond->rows.empty());
  EXPECT_FALSE(beyond->more);
  EXPECT_TRUE(log.Contains("Offset exceeds available data, total: 4, offset: 4"));
}

TEST_F(QueryCacheTest, ARowCutShortOnDiskEndsThePage) {
  ContinuousQueryCache cache(Folder());
  ASSERT_TRUE(cache.SetCacheCompletionPercent(kQuery, 0).ok());
  AppendThreeRows(cache);
  ASSERT_TRUE(cache.SetCacheCompletionPercent(kQuery, 100).ok());
  for (const auto& entry : fs::directory_iterator(Folder())) {
    // Signal 1's value file: the one of 15 bytes that starts with an empty record.
    const std::string contents = ReadFile(entry.path().string());
    // Cutting the file from 15 to 13 bytes tears signal 1's third record. Signal 2's file is also
    // 15 bytes but starts with a flag-2 record, so it is left whole.
    if (contents.size() == 15 && contents.starts_with(ValueRecord(0, 0))) fs::resize_file(entry.path(), 13);
  }
  auto page = cache.ReadResult(kQuery, 0, 10);
  ASSERT_TRUE(page.ok()) << page.Message();
  // The page stops before the torn row, while the total still counts 3 rows.
  ASSERT_EQ(page->rows.size(), 2U);
  EXPECT_EQ(page->total, 3);
}

TEST_F(QueryCacheTest, ErrorsStayAndCancelForgetsTheQueryAndItsFiles) {
  thraxel::testing::LogCapture log;
  ContinuousQueryCache cache(Folder());
  const QueryParameters failing{"other", 0, 0ns, -1};
  // The error is logged when set and is reported only for its own query.
  cache.SetCacheError(failing, Error("cannot set a negative value on the LPF"));
  EXPECT_TRUE(log.Contains("Cache generating error: cannot set a negative value on the LPF"));
  ASSERT_TRUE(cache.ErrorOf(failing).has_value());
  EXPECT_EQ(cache.ErrorOf(failing)->Message(), "cannot set a negative value on the LPF");
  EXPECT_FALSE(cache.ErrorOf(kQuery).has_value());

  // A NaN cutoff is one query like any other.
  const QueryParameters nan{"other", 0, 0ns, std::numeric_limits<float>::quiet_NaN()};
  cache.SetCacheError(nan, Error("cannot set a negative value on the LPF"));
  EXPECT_TRUE(cache.ErrorOf(nan).has_value());

  ASSERT_TRUE(cache.SetCacheCompletionPercent(kQuery, 0).ok());
  AppendThreeRows(cache);
  EXPECT_FALSE(fs::is_empty(Folder()));
  // Cancel leaves the folder empty and the query unknown, while the other query's error stays.
  cache.Cancel(kQuery);
  EXPECT_EQ(cache.IsCaching(kQuery).percent, -1);
  EXPECT_FALSE(cache.IsCached(kQuery));
  EXPECT_TRUE(fs::is_empty(Folder()));
  EXPECT_TRUE(cache.ErrorOf(failing).has_value());
}

}  // namespace
}  // namespace thraxel::recording
