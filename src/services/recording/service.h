#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "resources/error.h"
#include "resources/observer/observable.h"
#include "resources/receiver.h"
#include "resources/sample.h"
#include "services/recording/continuous_benchmark_data.h"
#include "services/recording/recorder.h"
#include "services/recording/stored_test.h"
#include "services/recording/system_snapshot.h"

namespace thraxel::recording {

// One page of the manual samples of a stored test.
struct ManualBenchmarkData {
  std::vector<resources::SampleGroup> groups;
  // Empty on the last page.
  std::string nextPageToken;
  // Manual samples in the whole test.
  int totalCount = 0;
};

// The test service: the stored tests under <userPath>/benchmarks, the test
// recorder and the live system snapshot stored with each committed test.
//
// Stored tests are loaded in the background after the service is created, so
// the list fills shortly after start; a test the recorder commits is listed
// before its commit returns. Safe to call from any thread.
class Service {
 public:
  virtual ~Service() = default;

  // The loaded tests, in load order.
  virtual std::vector<std::shared_ptr<::thraxel::recording::StoredTest>> ListBenchmarks() const = 0;
  // The first loaded test with that UUID, or "unable to find requested
  // benchmark with uuid: <uuid>".
  virtual Result<std::shared_ptr<::thraxel::recording::StoredTest>> Test(const std::string& uuid) const = 0;
  // Deletes every test with that UUID, folder and all; "could not find
  // benchmark at given path" when there is none.
  virtual Status DeleteBenchmark(const std::string& uuid) = 0;
  // Up to pageSize manual samples from where `pageToken` points (from the
  // first when it is empty), with the token of the next page.
  virtual Result<ManualBenchmarkData> LoadManualBenchmarkData(const std::string& uuid, int pageSize,
                                                              const std::string& pageToken) = 0;
  // Up to pageSize rows of one continuous segment, resampled at `resampleStep`
  // (0: none) after a low-pass filter at `lowPassFilterCutoffHz` (0: none),
  // from where `pageToken` points. Rows are generated in the background: until
  // the page is there, the answer has no rows and the progress (see
  // ContinuousQueries::Load).
  virtual Result<ContinuousBenchmarkData> LoadContinuousBenchmarkData(const std::string& uuid, int segmentIndex,
                                                                      std::chrono::nanoseconds resampleStep,
                                                                      int pageSize, const std::string& pageToken,
                                                                      float lowPassFilterCutoffHz) = 0;

  // One batch of the sample stream of all signals, for the recorder.
  virtual Status WriteSamples(const std::vector<resources::FilteredSample>& samples) = 0;

  virtual std::shared_ptr<::thraxel::recording::Recorder> Recorder() = 0;
  // A watch on the recorder's changes (10 passes a second, "builder").
  virtual std::shared_ptr<observer::Watcher> Watch() = 0;
  virtual std::shared_ptr<::thraxel::recording::System> System() = 0;
  // Errors of the service's background work, for the owner to log.
  virtual Receiver<Error> AsyncErrors() = 0;
};

// Creates the folders, sets aside an unfinished recording left by an earlier
// run, empties the query cache folder, starts the recorder and starts loading
// the stored tests.
Result<std::shared_ptr<Service>> NewService(const std::string& userPath);

}  // namespace thraxel::recording
