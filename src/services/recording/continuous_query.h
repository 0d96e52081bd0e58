#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "resources/error.h"
#include "resources/monitored_mutex.h"
#include "services/recording/continuous_benchmark_data.h"
#include "services/recording/continuous_query_cache.h"
#include "services/recording/continuous_query_generation.h"
#include "services/recording/storage.h"

namespace thraxel::recording {

// Serves the rows of continuous segments page by page. The rows of a query
// are generated once, in the background, into the query cache; requests read
// pages from it while it grows and report the progress until their page is
// there. One query is generated at a time: asking for a query that is neither
// complete nor being generated cancels the generation in progress and starts
// this one. A query whose generation failed answers every later request with
// that error.
class ContinuousQueries {
 public:
  // The test with that UUID, or the error saying there is none.
  using FindTest = std::function<Result<std::shared_ptr<Storage>>(const std::string& uuid)>;

  // Generates the rows of one query (GenerateQueryRows; tests wrap it).
  using Generator = std::function<void(ContinuousQueryCache& cache, const QueryParameters& query,
                                       const std::shared_ptr<Storage>& test, const std::stop_token& stop)>;

  // Empties `cacheFolder` (see ContinuousQueryCache).
  ContinuousQueries(std::string cacheFolder, FindTest findTest, Generator generate = GenerateQueryRows);
  // Stops the generation in progress and waits for it.
  ~ContinuousQueries();
  ContinuousQueries(const ContinuousQueries&) = delete;
  ContinuousQueries& operator=(const ContinuousQueries&) = delete;

  // Up to pageSize rows of segment `segmentIndex` of the test, from where
  // `pageToken` points (from the first row when it is empty). A token must
  // come from a request with the same test, segment, step and cutoff ("invalid
  // token provided"). A complete query answers its rows, the next token and
  // the total; a page of a complete query beyond its rows fails with "empty
  // result". While the query is generated, a full page is answered as soon as
  // it is there, and until then no rows with the progress.
  Result<ContinuousBenchmarkData> Load(const std::string& uuid, int segmentIndex, std::chrono::nanoseconds resampleStep,
                                       int pageSize, const std::string& pageToken, float lowPassFilterCutoffHz);

  // Forgets the generated rows of a deleted test and removes their files,
  // stopping their generation if it is in progress.
  void ForgetTest(const std::string& uuid);

 private:
  // Stops the generation in progress and starts this query's.
  void StartLocked(const QueryParameters& query, std::shared_ptr<Storage> test);

  const FindTest findTest_;
  const Generator generate_;
  ContinuousQueryCache cache_;
  MonitoredMutex mutex_;  // one request at a time; guards generation_
  // The latest generation thread; it first waits for the one it replaced.
  std::jthread generation_;
  std::string generatingTest_;  // the UUID of its test
};

}  // namespace thraxel::recording
