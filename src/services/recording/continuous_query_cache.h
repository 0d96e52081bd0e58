#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "resources/error.h"
#include "resources/sample.h"
#include "services/recording/cache_file.h"
#include "services/recording/row_block.h"

namespace thraxel::recording {

// What a client asked for: one segment of one test, resampled and filtered.
// Two requests with equal parameters share one set of generated rows.
struct QueryParameters {
  std::string testUuid;
  int continuousSegmentIndex = 0;
  std::chrono::nanoseconds resampleStep{0};  // 0: no resampling
  float lowPassFilterCutoffHz = 0;           // 0: no filtering

  // Cutoffs compare by their bits, so that a query with a NaN cutoff finds
  // its own recorded error again.
  bool operator<(const QueryParameters& other) const;
};

// The generated rows of continuous queries, on disk in the cache folder, with
// each query's progress and error. Rows are appended by the one generating
// query while pages are read by requests; a page never sees half a row.
//
// Files of one query (little-endian, no header), one record per row:
//   time file                8 bytes: int64 nanoseconds from the first row's time
//   value file (per signal)  5 bytes: uint8 flag (0 no sample in this row,
//                            1 sample not active, 2 sample active), float32 value
// so row n of any file is at byte n times the record size.
//
// Safe to call from any thread.
class ContinuousQueryCache {
 public:
  struct Progress {
    float percent = -1;  // -1 when the query is not being generated
    int64_t rows = 0;
  };
  struct Page {
    std::vector<resources::SampleGroup> rows;
    bool more = false;  // the query is not complete, or rows follow this page
    int64_t total = 0;  // rows appended so far
  };

  // Removes the cache folder with everything in it and creates it afresh
  // (0755): generated rows never outlive the process. A failure is logged and
  // then shows as the error of every query.
  explicit ContinuousQueryCache(std::string folder);
  // Removes the files of every query.
  ~ContinuousQueryCache();
  ContinuousQueryCache(const ContinuousQueryCache&) = delete;
  ContinuousQueryCache& operator=(const ContinuousQueryCache&) = delete;

  // Percent from 0 to 100 (else the process ends: a programming error). At
  // 100 the query is complete and its files are flushed and closed.
  Status SetCacheCompletionPercent(const QueryParameters& query, float percent);
  // Records the error that ended the query's generation ("Cache generating
  // error: <message>" is logged). It stays until the process ends.
  void SetCacheError(const QueryParameters& query, const Error& error);
  std::optional<Error> ErrorOf(const QueryParameters& query) const;
  Progress IsCaching(const QueryParameters& query) const;
  // Complete and without error.
  bool IsCached(const QueryParameters& query) const;

  // Appends rows (times rising) to the query, which must be generating
  // (percent set, below 100). The first row appended sets the time the time
  // file counts from. A signal seen for the first time gets its value file,
  // holding empty records for the earlier rows.
  Status AppendResult(const QueryParameters& query, const RowBlock& rows);

  // Up to pageSize rows from row `offset`, read by their position in the
  // files. The samples of a row are in signal ID order.
  Result<Page> ReadResult(const QueryParameters& query, uint64_t offset, int pageSize);

  // Forgets the query's rows, progress and error, and removes its files.
  void Cancel(const QueryParameters& query);

  // Cancel for every query of the test that is not being generated (a
  // generation cancels its own query when it stops).
  void ForgetTest(const std::string& testUuid);

 private:
  struct ValueFile {
    resources::SignalID signal;
    CacheFile file;
  };
  struct Rows {
    resources::TimePoint start{};
    std::optional<CacheFile> times;
    std::vector<ValueFile> values;  // in signal ID order
    int64_t count = 0;
    bool closed = false;
  };

  Result<std::size_t> AddValueFileLocked(Rows& rows, resources::SignalID signal);
  Status AppendRowLocked(Rows& rows, resources::TimePoint time, std::span<const resources::Sample> samples);
  Status FlushLocked(Rows& rows);
  static void RemoveFiles(Rows& rows);

  const std::string folder_;
  mutable std::mutex mutex_;
  std::map<QueryParameters, std::unique_ptr<Rows>> data_;
  std::map<QueryParameters, float> percent_;
  std::map<QueryParameters, Error> errors_;
};

}  // namespace thraxel::recording
