#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resources/channel.h"
#include "resources/monitored_mutex.h"
#include "services/recording/continuous_query.h"
#include "services/recording/recorder_impl.h"
#include "services/recording/service.h"
#include "services/recording/storage.h"
#include "services/recording/system_snapshot.h"

namespace thraxel::recording {

// The one Service implementation. Two threads of its own: one loads the tests
// found in the test folder at start and ends; the other loads each test the
// recorder commits, for the life of the service.
class ServiceImpl final : public Service {
 public:
  ServiceImpl(std::string benchmarkFolder, std::string builderFolder, std::shared_ptr<::thraxel::recording::System> sys,
              std::shared_ptr<RecorderImpl> builder, std::string cacheFolder);
  // Stops the loaders, then the recorder.
  ~ServiceImpl() override;
  ServiceImpl(const ServiceImpl&) = delete;
  ServiceImpl& operator=(const ServiceImpl&) = delete;

  void StartLoaders();

  std::vector<std::shared_ptr<::thraxel::recording::StoredTest>> ListBenchmarks() const override;
  Result<std::shared_ptr<::thraxel::recording::StoredTest>> Test(const std::string& uuid) const override;
  Status DeleteBenchmark(const std::string& uuid) override;
  Result<ManualBenchmarkData> LoadManualBenchmarkData(const std::string& uuid, int pageSize,
                                                      const std::string& pageToken) override;
  Result<ContinuousBenchmarkData> LoadContinuousBenchmarkData(const std::string& uuid, int segmentIndex,
                                                              std::chrono::nanoseconds resampleStep, int pageSize,
                                                              const std::string& pageToken,
                                                              float lowPassFilterCutoffHz) override;
  Status WriteSamples(const std::vector<resources::FilteredSample>& samples) override;
  std::shared_ptr<::thraxel::recording::Recorder> Recorder() override { return builder_; }
  std::shared_ptr<observer::Watcher> Watch() override { return builder_->Watch(); }
  std::shared_ptr<::thraxel::recording::System> System() override { return sys_; }
  Receiver<Error> AsyncErrors() override { return Receiver<Error>(errors_); }

 private:
  // Loads one test folder and lists it; a folder already listed is left alone.
  Status LoadTest(const std::string& path);
  Result<std::shared_ptr<Storage>> FindStorage(const std::string& uuid) const;
  void RunStartupLoader(std::stop_token stop);
  void RunCommitLoader();

  const std::string benchmarkFolder_;
  const std::string builderFolder_;
  const std::shared_ptr<::thraxel::recording::System> sys_;
  const std::shared_ptr<RecorderImpl> builder_;
  const std::shared_ptr<CommitChannel> commits_;
  const std::shared_ptr<Channel<Error>> errors_ = std::make_shared<Channel<Error>>(16);

  mutable MonitoredMutex mutex_;
  std::vector<std::shared_ptr<Storage>> benchmarks_;

  // Made after the members above, stopped first.
  std::unique_ptr<ContinuousQueries> queries_;

  std::jthread startupLoader_;
  std::jthread commitLoader_;
};

}  // namespace thraxel::recording
