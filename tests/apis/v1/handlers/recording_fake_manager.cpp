/*
 * Implements the fake core manager used by the handler tests. Recorder, stored-test and
 * transformation calls go to the real services built in the constructor. Board parameters, Zelkor
 * results, the listed-test override and the last LoadTestData arguments live in fields guarded by
 * one mutex. The recorder listener and the transformation subscriptions handed to handlers are
 * wrapped in counting decorators, so a test can see how many of them the handlers ended.
 * PublishRecorder is the only place here that submits a recorder to the watch, so a test calls it
 * after a change to push the recorder to open watch streams.
 */
#include "recording_fake_manager.h"

namespace thraxel::apis::v1::testing {
namespace {

// Counts the closes of a listener it passes on.
class CountingListener final : public watcher::Listener<std::shared_ptr<recording::Recorder>> {
 public:
  // The counter is the manager's own shared atomic, which RecorderListenersClosed reads, so the
  // count survives this listener and the handler that held it.
  CountingListener(std::shared_ptr<watcher::Listener<std::shared_ptr<recording::Recorder>>> inner,
                   std::shared_ptr<std::atomic<int>> closed)
      : inner_(std::move(inner)), closed_(std::move(closed)) {}
  watcher::ValueStream<std::shared_ptr<recording::Recorder>>& Stream() override { return inner_->Stream(); }
  void Close() override {
    // exchange returns the previous flag, so only the first Close increments the counter: two
    // Close calls add 1, not 2. The inner listener is still closed on every call.
    if (!done_.exchange(true)) ++*closed_;
    inner_->Close();
  }

 private:
  std::shared_ptr<watcher::Listener<std::shared_ptr<recording::Recorder>>> inner_;
  std::shared_ptr<std::atomic<int>> closed_;
  std::atomic<bool> done_{false};
};

// Counts the ends of the subscriptions made through it.
class CountingSubscription final : public observer::Subscription {
 public:
  // The counter is shared with the manager and with every other subscription made through the same
  // watcher, so it totals the ends across all of them.
  CountingSubscription(std::unique_ptr<observer::Subscription> inner, std::shared_ptr<std::atomic<int>> ended)
      : inner_(std::move(inner)), ended_(std::move(ended)) {}
  void Unsubscribe() override {
    // The inner subscription is ended first and counted after it returns; done_ keeps a repeated
    // Unsubscribe from counting twice.
    inner_->Unsubscribe();
    if (!done_.exchange(true)) ++*ended_;
  }
  // Retry is passed on without touching the count.
  void Retry() override { inner_->Retry(); }

 private:
  std::unique_ptr<observer::Subscription> inner_;
  std::shared_ptr<std::atomic<int>> ended_;
  std::atomic<bool> done_{false};
};

// Subscriptions from both Subscribe and SubscribeDelivering come back wrapped in
// CountingSubscription around the same counter; Next and Close pass straight through uncounted.
class CountingWatcher final : public observer::Watcher {
 public:
  CountingWatcher(std::shared_ptr<observer::Watcher> inner, std::shared_ptr<std::atomic<int>> ended)
      : inner_(std::move(inner)), ended_(std::move(ended)) {}
  void Next() override { inner_->Next(); }
  void Close() override { inner_->Close(); }
  std::unique_ptr<observer::Subscription> Subscribe(std::function<void()> callback) override {
    return std::make_unique<CountingSubscription>(inner_->Subscribe(std::move(callback)), ended_);
  }
  std::unique_ptr<observer::Subscription> SubscribeDelivering(std::function<bool()> deliver) override {
    return std::make_unique<CountingSubscription>(inner_->SubscribeDelivering(std::move(deliver)), ended_);
  }

 private:
  std::shared_ptr<observer::Watcher> inner_;
  std::shared_ptr<std::atomic<int>> ended_;
};

}  // namespace

// If the recording service fails to start, its error is stored for StartError and construction
// stops before the other services and the recorder watch are made. The order of the rest matters:
// the configuration, signal and recording services must exist before the transformations manager,
// which is given all three.
FakeManager::FakeManager(const std::string& userPath) {
  auto tests = recording::NewService(userPath);
  if (!tests.ok()) {
    startError_ = tests.error();
    return;
  }
  tests_ = *tests;
  config_ = config::NewService(userPath);
  signals_ = signal::NewService();
  core::TransformationsOptions options;
  options.calibrationBaseAddress = [] { return std::string("http://127.0.0.1:9/"); };  // never used
  options.evaluationPeriod = std::chrono::milliseconds(0);
  transformations_ =
      core::NewTransformationsManager(config_, std::make_shared<NoBoards>(), signals_, tests_, std::move(options));
  // The watch is created last; the destructor and PublishRecorder use it.
  recorderWatch_ = watcher::NewWatch<std::shared_ptr<recording::Recorder>>();
}

FakeManager::~FakeManager() {
  // The null check covers a constructor that returned early on a failed recording service.
  if (recorderWatch_) recorderWatch_->Close();
}

void FakeManager::PublishRecorder() { recorderWatch_->Submit(tests_->Recorder()); }

void FakeManager::SetBoard(const std::string& path, std::vector<protocol::BoardParameter> parameters) {
  std::lock_guard lock(mutex_);
  boards_[path] = std::move(parameters);
}

std::vector<protocol::BoardParameter> FakeManager::BoardParameters(const std::string& path) {
  std::lock_guard lock(mutex_);
  // operator[] adds an empty entry for a path not yet set, so after this call GetBoardParameters
  // and the other board calls treat that path as a known board with no parameters.
  return boards_[path];
}

void FakeManager::SetLoadZelkorResult(Status result) {
  std::lock_guard lock(mutex_);
  loadZelkorResult_ = std::move(result);
}

std::vector<std::string> FakeManager::LoadedCalibrations() {
  std::lock_guard lock(mutex_);
  return loadedCalibrations_;
}

void FakeManager::SetListedTests(std::vector<std::shared_ptr<recording::StoredTest>> tests) {
  // Replaces any earlier override; even an empty vector is kept and makes ListTests answer with no
  // tests.
  std::lock_guard lock(mutex_);
  listedTests_ = std::move(tests);
}

LoadTestDataCall FakeManager::LastLoadTestData() {
  std::lock_guard lock(mutex_);
  return lastLoad_;
}

std::vector<std::shared_ptr<recording::StoredTest>> FakeManager::ListTests() {
  {
    std::lock_guard lock(mutex_);
    // Set by SetListedTests: the override wins over the stored tests.
    if (listedTests_) return *listedTests_;
  }
  return tests_->ListBenchmarks();
}

// The real manager also appends the transformation values to every row; the
// handler passes the rows on whatever they hold.
Result<core::TestDataPage> FakeManager::LoadTestData(const std::string& testUuid, bool continuous,
                                                     int continuousSegmentIndex, std::chrono::nanoseconds resampleStep,
                                                     int pageSize, const std::string& nextPageToken,
                                                     float lowPassFilterCutoffHz) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before any check, so a call that then fails still shows up in LastLoadTestData.
    lastLoad_ = {testUuid, continuous,    continuousSegmentIndex, resampleStep,
                 pageSize, nextPageToken, lowPassFilterCutoffHz};
  }
  // As the manager does: the test first (the query cache of the test service
  // would still answer for a deleted test).
  if (auto test = tests_->Test(testUuid); !test.ok()) return test.error();
  core::TestDataPage page;
  // Continuous data also fills percentage from the service's progress. The manual branch below
  // leaves percentage at its default and ignores the segment index, step and cutoff.
  if (continuous) {
    auto data = tests_->LoadContinuousBenchmarkData(testUuid, continuousSegmentIndex, resampleStep, pageSize,
                                                    nextPageToken, lowPassFilterCutoffHz);
    if (!data.ok()) return data.error();
    page.groups = std::move(data->groups);
    page.nextPageToken = std::move(data->nextPageToken);
    page.percentage = data->progress;
    // rowCount is the total for the whole test, not the rows on this page; with three stored rows
    // and a page size of 2, both pages report 3.
    page.rowCount = data->totalCount;
    return page;
  }
  auto data = tests_->LoadManualBenchmarkData(testUuid, pageSize, nextPageToken);
  if (!data.ok()) return data.error();
  page.groups = std::move(data->groups);
  page.nextPageToken = std::move(data->nextPageToken);
  page.rowCount = data->totalCount;
  return page;
}

// The listener is created holding the current recorder, so a new watch stream reads it at once,
// before any PublishRecorder call.
std::shared_ptr<watcher::Listener<std::shared_ptr<recording::Recorder>>> FakeManager::WatchBenchmarkBuilder() {
  return std::make_shared<CountingListener>(recorderWatch_->NewListener({tests_->Recorder()}, "recorder"),
                                            recorderListenersClosed_);
}

std::shared_ptr<observer::Watcher> FakeManager::WatchInputTransformations() {
  // Each call wraps the transformations manager's own watcher, so every subscription a handler
  // makes on it adds to TransformationSubscriptionsEnded when it ends.
  return std::make_shared<CountingWatcher>(transformations_->WatchTransformations(), subscriptionsEnded_);
}

std::vector<core::Transformation> FakeManager::ListInputTransformations() {
  // Outside developer mode only ListInputTransformations(false) is returned; in developer mode the
  // list from ListInputTransformations(true) is appended after it.
  std::vector<core::Transformation> all = transformations_->ListInputTransformations(false);
  if (state_->Developer()) {
    for (auto& internal : transformations_->ListInputTransformations(true)) all.push_back(std::move(internal));
  }
  return all;
}

Status FakeManager::LoadZelkorTransformation(const std::string& id) {
  std::lock_guard lock(mutex_);
  // The id is recorded before the stored result is returned, so failing loads still appear in
  // LoadedCalibrations.
  loadedCalibrations_.push_back(id);
  return loadZelkorResult_;
}

Result<std::vector<protocol::BoardParameter>> FakeManager::GetBoardParameters(const std::string& boardID) {
  // The developer check comes before the lock and the board lookup, so outside developer mode even
  // an unknown board gets the developer-mode error.
  if (!state_->Developer()) return Error("this operation can only be performed while in developer mode");
  std::lock_guard lock(mutex_);
  auto board = boards_.find(boardID);
  if (board == boards_.end()) return Error("unknown board id");
  return board->second;
}

Status FakeManager::SetBoardParameter(const std::string& boardID, const protocol::BoardParameter& parameter) {
  if (!state_->Developer()) return Error("this operation can only be performed while in developer mode");
  std::lock_guard lock(mutex_);
  auto board = boards_.find(boardID);
  if (board == boards_.end()) return Error("unknown board id");
  for (auto& existing : board->second) {
    // An entry with the same ParameterID is overwritten in place; otherwise the parameter is
    // appended. For parameters with ids 1 and 2, setting id 2 replaces the second entry and
    // setting id 3 adds a third.
    if (existing.ParameterID() == parameter.ParameterID()) {
      existing = parameter;
      return OkStatus();
    }
  }
  board->second.push_back(parameter);
  return OkStatus();
}

Status FakeManager::ClearBoardParameters(const std::string& boardID) {
  if (!state_->Developer()) return Error("this operation can only be performed while in developer mode");
  std::lock_guard lock(mutex_);
  auto board = boards_.find(boardID);
  if (board == boards_.end()) return Error("unknown board id");
  // The board stays known with an empty list, so later SetBoardParameter calls on it still
  // succeed.
  board->second.clear();
  return OkStatus();
}

}  // namespace thraxel::apis::v1::testing
