/*
 * Keeps the in-memory list of stored tests, guarded by one mutex, and answers lookups, deletions
 * and page queries over it. Tests enter the list through LoadTest from two threads started by
 * StartLoaders. One thread walks the benchmark folder once at start. The other takes each test the
 * recorder commits from its channel. Continuous queries reach a test by calling back into
 * FindStorage. NewService makes the folders, the recorder and the service, and only then starts
 * the loaders, because their threads use the finished object.
 */
#include "services/recording/service_impl.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "resources/log.h"
#include "services/recording/leftover_recording.h"
#include "services/recording/pagination_token.h"
#include "services/recording/posix_file.h"

namespace thraxel::recording {
namespace {

namespace fs = std::filesystem;

// Sets the event when the scope ends, whatever happens in it.
class SetOnExit {
 public:
  // Shares ownership of the event, so it stays alive until this object sets it; a null pointer is
  // allowed and then nothing is set.
  explicit SetOnExit(std::shared_ptr<OneShotEvent> event) : event_(std::move(event)) {}
  ~SetOnExit() {
    if (event_) event_->Set();
  }
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;

 private:
  std::shared_ptr<OneShotEvent> event_;
};

}  // namespace

// Members are built in declaration order: builder_ comes before commits_, which reads the
// recorder's channel, and mutex_ and benchmarks_ come before queries_, whose callback reaches
// FindStorage.
ServiceImpl::ServiceImpl(std::string benchmarkFolder, std::string builderFolder,
                         std::shared_ptr<::thraxel::recording::System> sys, std::shared_ptr<RecorderImpl> builder,
                         std::string cacheFolder)
    : benchmarkFolder_(std::move(benchmarkFolder)),
      builderFolder_(std::move(builderFolder)),
      sys_(std::move(sys)),
      builder_(std::move(builder)),
      commits_(builder_->Commits()),
      queries_(std::make_unique<ContinuousQueries>(std::move(cacheFolder),
                                                   [this](const std::string& uuid) { return FindStorage(uuid); })) {}

// Queries go first, so none reaches FindStorage while the list is torn down. The commit channel is
// closed before its thread is joined, since that loop runs until Receive returns no value. The
// start-up loader stops between folders.
ServiceImpl::~ServiceImpl() {
  queries_.reset();
  commits_->Close();
  if (commitLoader_.joinable()) commitLoader_.join();
  startupLoader_.request_stop();
  if (startupLoader_.joinable()) startupLoader_.join();
}

// Both lambdas capture this, so they must start only on a fully built object; the destructor joins
// both threads before the members go.
void ServiceImpl::StartLoaders() {
  startupLoader_ = std::jthread([this](std::stop_token stop) { RunStartupLoader(std::move(stop)); });
  commitLoader_ = std::jthread([this] { RunCommitLoader(); });
}

std::vector<std::shared_ptr<::thraxel::recording::StoredTest>> ServiceImpl::ListBenchmarks() const {
  MonitoredLock guard(mutex_);
  // Returns a copy, so callers can walk it after the lock is released while the loaders keep
  // adding.
  return {benchmarks_.begin(), benchmarks_.end()};
}

Result<std::shared_ptr<::thraxel::recording::StoredTest>> ServiceImpl::Test(const std::string& uuid) const {
  MonitoredLock guard(mutex_);
  for (const auto& benchmark : benchmarks_) {
    if (benchmark->Uuid() == uuid) return std::shared_ptr<::thraxel::recording::StoredTest>(benchmark);
  }
  return Error("unable to find requested benchmark with uuid: " + uuid);
}

Status ServiceImpl::DeleteBenchmark(const std::string& uuid) {
  {
    MonitoredLock guard(mutex_);
    // The loop goes on after a match, so every entry with this UUID is deleted, and all of them
    // are erased together below.
    bool found = false;
    for (const auto& benchmark : benchmarks_) {
      if (benchmark->Uuid() != uuid) continue;
      found = true;
      // The list changes only when every folder is gone; after a failure a
      // folder removed before it is still listed, and deleting again removes
      // it from the list.
      if (Status deleted = benchmark->Delete(); !deleted.ok()) return deleted;
    }
    if (!found) return Error("could not find benchmark at given path");
    std::erase_if(benchmarks_, [&](const std::shared_ptr<Storage>& benchmark) { return benchmark->Uuid() == uuid; });
  }
  // Its generated rows go with it (outside the list's lock: a query looks the
  // test up in the list while holding the queries' lock).
  queries_->ForgetTest(uuid);
  return OkStatus();
}

Result<ManualBenchmarkData> ServiceImpl::LoadManualBenchmarkData(const std::string& uuid, int pageSize,
                                                                 const std::string& pageToken) {
  // A page size of zero or less is refused before any test is read.
  if (pageSize <= 0) return Error("invalid page size");
  Result<std::shared_ptr<::thraxel::recording::StoredTest>> benchmark = Test(uuid);
  if (!benchmark.ok()) return benchmark.error();

  ::benchmark::ManualSamplesPaginationToken token;
  token.set_benchmark_uuid(uuid);
  token.set_offset(0);
  Result<std::vector<resources::SampleGroup>> groups = (*benchmark)->LoadManualSamples();
  if (!groups.ok()) return groups.error();
  const int total = static_cast<int>(groups->size());
  if (!pageToken.empty()) {
    Result<::benchmark::ManualSamplesPaginationToken> decoded = DecodeManualSamplesPaginationToken(pageToken);
    if (!decoded.ok()) return decoded.error();
    token = std::move(*decoded);
    // The token must name this test and an offset in 0..total. An offset equal to total gives an
    // empty page with no next token. This bound keeps the iterator arithmetic below inside groups.
    if (token.benchmark_uuid() != uuid || token.offset() < 0 || token.offset() > total) {
      return Error("invalid token provided");
    }
  }

  ManualBenchmarkData data;
  data.totalCount = total;
  const int offset = token.offset();
  // offset + pageSize is computed only when it stays below total, so a huge pageSize cannot
  // overflow int. Example: total 25, pageSize 10, offset 0 gives end 10 and a token for 10; offset
  // 20 gives 5 <= 10, so end 25 and no token.
  const int end = total - offset <= pageSize ? total : offset + pageSize;
  data.groups.assign(groups->begin() + offset, groups->begin() + end);
  // A next token is issued only when items remain after this page.
  if (end < total) {
    token.set_offset(end);
    Result<std::string> next = EncodeManualSamplesPaginationToken(token);
    if (!next.ok()) return next.error();
    data.nextPageToken = std::move(*next);
  }
  return data;
}

Result<ContinuousBenchmarkData> ServiceImpl::LoadContinuousBenchmarkData(const std::string& uuid, int segmentIndex,
                                                                         std::chrono::nanoseconds resampleStep,
                                                                         int pageSize, const std::string& pageToken,
                                                                         float lowPassFilterCutoffHz) {
  return queries_->Load(uuid, segmentIndex, resampleStep, pageSize, pageToken, lowPassFilterCutoffHz);
}

// Same lookup as Test, but it keeps the Storage type for the continuous queries' callback.
Result<std::shared_ptr<Storage>> ServiceImpl::FindStorage(const std::string& uuid) const {
  MonitoredLock guard(mutex_);
  for (const auto& benchmark : benchmarks_) {
    if (benchmark->Uuid() == uuid) return benchmark;
  }
  return Error("unable to find requested benchmark with uuid: " + uuid);
}

Status ServiceImpl::WriteSamples(const std::vector<resources::FilteredSample>& samples) {
  return builder_->HandleNewSamples(samples);
}

Status ServiceImpl::LoadTest(const std::string& path) {
  // The duplicate check, the folder read and the push share one hold of the lock, so when both
  // loaders reach the same path, the second finds the first's entry.
  MonitoredLock guard(mutex_);
  // A test committed while the start-up listing runs may reach both loaders.
  for (const auto& benchmark : benchmarks_) {
    if (benchmark->Path() == path) return OkStatus();
  }
  Result<std::shared_ptr<Storage>> loaded = LoadStorage(path);
  if (!loaded.ok()) return loaded.error();
  benchmarks_.push_back(std::move(*loaded));
  return OkStatus();
}

void ServiceImpl::RunStartupLoader(std::stop_token stop) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // The error_code overloads keep a listing failure from throwing. The loop stops at the first
  // error, and any error abandons the whole start-up load.
  for (fs::directory_iterator it(benchmarkFolder_, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    LOG("Unable to list the benchmark folder {}: {}", benchmarkFolder_, ec.message());
    return;
  }
  // Sorting by folder name gives a fixed load order, and so a fixed list order, whatever order the
  // file system returns.
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename() < b.path().filename();
  });
  std::size_t loaded = 0;
  for (const fs::directory_entry& entry : entries) {
    // A stop request is seen only between folders; a folder already being loaded finishes first.
    if (stop.stop_requested()) return;
    const std::string name = entry.path().filename().string();
    // The recovered folder is skipped, as is anything that is not a directory, including an entry
    // whose type cannot be read.
    if (name == kRecoveredFolderName || !entry.is_directory(ec)) continue;
    const std::string path = benchmarkFolder_ + "/" + name;
    // The recorder's working folder, given to RecorderImpl::New as builderFolder, is not loaded as
    // a stored test.
    if (path == builderFolder_) continue;
    if (Status status = LoadTest(path); !status.ok()) {
      LOG("Skipping benchmark folder {}: {}", path, status.Message());
      continue;
    }
    ++loaded;
  }
  LOG("Loaded {} stored benchmarks from {}", loaded, benchmarkFolder_);
}

void ServiceImpl::RunCommitLoader() {
  while (std::optional<CommittedTest> committed = commits_->Receive()) {
    // Declared before the load, so the event is set after LoadTest returns, on success and on
    // failure alike.
    SetOnExit done(committed->loaded);
    if (Status loaded = LoadTest(committed->path); !loaded.ok()) {
      LOG("Unable to load the committed benchmark {}: {}", committed->path, loaded.Message());
    }
  }
}

Result<std::shared_ptr<Service>> NewService(const std::string& userPath) {
  LOG("Initializing benchmark service");
  const fs::path user(userPath);
  const std::string benchmarkFolder = (user / "benchmarks").string();
  LOG("Benchmark folder: {}", benchmarkFolder);
  bool created = false;
  if (Status made = MakeFolder(benchmarkFolder, created); !made.ok()) return made.error();
  // The builder folder sits inside the benchmark folder, which is why the start-up loader has to
  // skip it.
  const std::string builderFolder = (user / "benchmarks" / "temp").string();
  LOG("Builder folder: {}", builderFolder);
  const std::string cacheFolder = (user / "coreCache").string();
  LOG("Cache folder: {}", cacheFolder);

  std::shared_ptr<::thraxel::recording::System> sys = NewSystem();
  Result<std::shared_ptr<RecorderImpl>> builder = RecorderImpl::New(sys, builderFolder, benchmarkFolder);
  if (!builder.ok()) return builder.error();
  auto service =
      std::make_shared<ServiceImpl>(benchmarkFolder, builderFolder, std::move(sys), std::move(*builder), cacheFolder);
  service->StartLoaders();
  return std::shared_ptr<Service>(std::move(service));
}

}  // namespace thraxel::recording
