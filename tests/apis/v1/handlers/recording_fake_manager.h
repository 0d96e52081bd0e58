/*
 * Declares the fakes a handler test server runs on. FakeManager answers core::Manager calls,
 * FakeState supplies the developer flag it checks, and NoBoards is the hardware service passed to
 * the transformations manager. A test builds FakeManager on a user path and checks StartError,
 * because after a failed start the recording service and everything built after it are missing. It
 * then primes answers through SetBoard, SetListedTests and SetLoadZelkorResult, makes its calls,
 * and reads back LastLoadTestData, LoadedCalibrations and the two end counters.
 */
#pragma once

// A core manager for the handler tests. The recorder, the stored tests and the
// input transformations are the real services on a temporary user-data folder
// (a recording service, a configuration service, a signal service and the
// transformations manager); board parameters and the developer flag are plain
// settings; everything else is refused.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "managers/core/manager/manager.h"
#include "managers/core/transformations/manager.h"
#include "managers/core/watcher/watch.h"
#include "services/config/service.h"
#include "services/hardware/service.h"
#include "services/recording/service.h"
#include "services/signal/service.h"
#include "support/temp_folder.h"

namespace thraxel::apis::v1::testing {

// Every refused call here returns this one error, so a test can tell a refusal by the fake from an
// error of a real service.
inline Error NotHere() { return Error("not in this test"); }

// Only the developer flag can change; the other answers are fixed. The flag is atomic, so a test
// can flip it while handler threads read it through Developer.
class FakeState final : public core::State {
 public:
  std::atomic<bool> developer{false};

  core::CutoffConditionPtr Cutoff() const override { return nullptr; }
  bool Debug() const override { return false; }
  bool Developer() const override { return developer.load(); }
  bool SensorsTaring() const override { return false; }
  bool CutoffsDisabled() const override { return false; }
  // No action sequence is ever running.
  resources::TimePoint ActionSequenceRunningUntil() const override { return resources::kZeroTimePoint; }
};

// A hardware service without boards.
class NoBoards final : public hardware::Service {
 public:
  // A default receiver, so no board creation is ever reported.
  Receiver<hardware::BoardPtr> BoardCreated() override { return {}; }
  std::vector<hardware::BoardPtr> Boards() override { return {}; }
  void ConnectSimulated() override {}
  Result<hardware::BoardPtr> CreateExternalBoard(std::vector<protocol::InputDefinitionPtr>,
                                                 std::vector<protocol::OutputDefinitionPtr>, const std::string&,
                                                 const std::string&, const std::string&) override {
    return NotHere();
  }
  Status Disconnect(const std::string&) override { return NotHere(); }
  Status Identify(const std::string&) override { return NotHere(); }
  Status Reset(const std::string&) override { return NotHere(); }
  Status SyncTimestamps() override { return NotHere(); }
  Status WriteExternalSample(const resources::InputID&, resources::TimePoint, bool, float) override {
    return NotHere();
  }
};

// What the last LoadTestData call was given.
struct LoadTestDataCall {
  // The test uuid as passed, not checked against the stored tests.
  std::string uuid;
  bool continuous = false;
  int segmentIndex = 0;
  // The resample step; zero until a call records one.
  std::chrono::nanoseconds step{0};
  int pageSize = 0;
  // The page token the call was given, empty for a first page.
  std::string token;
  float lowPassFilterCutoffHz = 0;
};

// Holds the real services in shared pointers made by the constructor. All mutex-guarded settings
// start empty: no boards, no listed-test override, a default Zelkor result and a default
// LoadTestDataCall.
class FakeManager final : public core::Manager {
 public:
  // Starts the services on `userPath`; ok() tells whether they started.
  explicit FakeManager(const std::string& userPath);
  ~FakeManager() override;

  // Non-ok only when the recording service failed to start.
  Status StartError() const { return startError_; }
  // Dereferences the recording service, so it needs a successful start.
  recording::Service& Tests() { return *tests_; }
  config::Service& Config() { return *config_; }
  // The same FakeState object that State hands to the handlers, so setting developer here changes
  // what they see.
  FakeState& StateObject() { return *state_; }

  // Hands the current recorder to every open WatchBenchmarkBuilder listener.
  void PublishRecorder();

  // Board parameters per board path; a board missing here is unknown.
  void SetBoard(const std::string& path, std::vector<protocol::BoardParameter> parameters);
  // Also used by tests to read back what SetBoardParameter and ClearBoardParameters left.
  std::vector<protocol::BoardParameter> BoardParameters(const std::string& path);

  void SetLoadZelkorResult(Status result);
  std::vector<std::string> LoadedCalibrations();
  // ListTests answers with these instead of the stored tests when set.
  void SetListedTests(std::vector<std::shared_ptr<recording::StoredTest>> tests);
  // Returns a copy taken under the lock.
  LoadTestDataCall LastLoadTestData();
  // How many recorder listeners and transformation subscriptions the streams
  // have ended.
  int RecorderListenersClosed() const { return recorderListenersClosed_->load(); }
  int TransformationSubscriptionsEnded() const { return subscriptionsEnded_->load(); }

  // The handlers' calls.
  std::shared_ptr<recording::Recorder> BenchmarkBuilder() override { return tests_->Recorder(); }
  std::vector<std::shared_ptr<recording::StoredTest>> ListTests() override;
  Result<std::shared_ptr<recording::StoredTest>> Test(const std::string& uuid) override { return tests_->Test(uuid); }
  // Deletion goes straight to the recording service; afterwards GetTest on the handler side fails,
  // as the whole-test case checks.
  Status DeleteTest(const std::string& uuid) override { return tests_->DeleteBenchmark(uuid); }
  Result<core::TestDataPage> LoadTestData(const std::string& testUuid, bool continuous, int continuousSegmentIndex,
                                          std::chrono::nanoseconds resampleStep, int pageSize,
                                          const std::string& nextPageToken, float lowPassFilterCutoffHz) override;
  std::shared_ptr<watcher::Listener<std::shared_ptr<recording::Recorder>>> WatchBenchmarkBuilder() override;
  std::shared_ptr<observer::Watcher> WatchInputTransformations() override;
  std::vector<core::Transformation> ListInputTransformations() override;
  Status SetInputTransformations(const std::vector<config::Transformation>& transformations) override {
    return transformations_->SetInputTransformations(transformations, false);
  }
  Status LoadZelkorTransformation(const std::string& id) override;
  Result<std::vector<protocol::BoardParameter>> GetBoardParameters(const std::string& boardID) override;
  Status SetBoardParameter(const std::string& boardID, const protocol::BoardParameter& parameter) override;
  Status ClearBoardParameters(const std::string& boardID) override;
  // Hands out shared ownership of state_, which is made at member initialisation and so exists
  // even after a failed start.
  core::StatePtr State() override { return state_; }

  // Not used by these calls.
  std::vector<core::BoardPtr> Boards() override { return {}; }
  Result<core::BoardPtr> Board(const std::string&) override { return NotHere(); }
  Status IdentifyBoard(const std::string&) override { return NotHere(); }
  Status ResetBoard(const std::string&) override { return NotHere(); }
  Status DisconnectBoard(const std::string&) override { return NotHere(); }
  Status FlashBoardFirmware(const std::string&, const std::string&, int32_t) override { return NotHere(); }
  Status CreateSimulatedBoard() override { return NotHere(); }
  Result<core::BoardPtr> CreateExternalBoard(std::vector<protocol::InputDefinitionPtr>,
                                             std::vector<protocol::OutputDefinitionPtr>, const std::string&,
                                             const std::string&, const std::string&) override {
    return NotHere();
  }
  Status WriteExternalSample(const resources::Sample&) override { return NotHere(); }
  Status SyncTimestamps() override { return NotHere(); }
  std::vector<core::InputPtr> Inputs() override { return {}; }
  std::vector<core::OutputPtr> Outputs() override { return {}; }
  Result<core::InputPtr> Input(const resources::InputID&) override { return NotHere(); }
  Result<core::OutputPtr> Output(const core::OutputID&) override { return NotHere(); }
  Status SetOutputTarget(const core::OutputID&, bool, float, float) override { return NotHere(); }
  std::vector<std::shared_ptr<signal::Signal>> Signals() override { return {}; }
  Result<std::shared_ptr<signal::Signal>> Signal(resources::SignalID) override { return NotHere(); }
  Result<std::vector<resources::FilteredSample>> SignalSamples() override { return NotHere(); }
  Status TareSensors() override { return NotHere(); }
  // Null listeners: no watch of boards, inputs, outputs, signals, powertrains or state is offered.
  std::shared_ptr<watcher::Listener<core::BoardPtr>> WatchBoards() override { return nullptr; }
  std::shared_ptr<watcher::Listener<core::InputPtr>> WatchInputs() override { return nullptr; }
  std::shared_ptr<watcher::Listener<core::OutputPtr>> WatchOutputs() override { return nullptr; }
  std::shared_ptr<watcher::Listener<std::shared_ptr<signal::Signal>>> WatchSignals() override { return nullptr; }
  std::shared_ptr<watcher::Listener<core::PowertrainPtr>> WatchPowertrains() override { return nullptr; }
  std::shared_ptr<watcher::Listener<core::StatePtr>> WatchState() override { return nullptr; }
  void Clients(bool) override {}
  void SetDebug(bool) override {}
  Status SetDeveloper(bool, const std::string&) override { return NotHere(); }
  Status SetCutoffsDisabled(bool) override { return NotHere(); }
  std::vector<core::CutoffCondition> CutoffConditions() override { return {}; }
  Status TriggerManualCutoff() override { return NotHere(); }
  Status ClearCutoff() override { return NotHere(); }
  Status SetActionSequence(const std::vector<core::TimedAction>&) override { return NotHere(); }
  Status ClearActionSequence() override { return NotHere(); }
  std::vector<core::PowertrainPtr> Powertrains() override { return {}; }
  Result<core::PowertrainPtr> Powertrain(core::PowertrainID) override { return NotHere(); }
  Status SetPowertrainInput(core::PowertrainID, core::PowertrainInputType,
                            std::optional<resources::SignalSource>) override {
    return NotHere();
  }
  Status RemovePowertrainInput(core::PowertrainID, core::PowertrainInputType) override { return NotHere(); }
  Status SetPowertrainOutput(core::PowertrainID, const core::OutputID&) override { return NotHere(); }
  Status RemovePowertrainOutput(core::PowertrainID) override { return NotHere(); }
  Status SetPowertrainExtraInputs(core::PowertrainID, const std::vector<resources::SignalSource>&) override {
    return NotHere();
  }
  Status SetPowertrainExtraOutputs(core::PowertrainID, const std::vector<core::OutputID>&) override {
    return NotHere();
  }
  Status SetPowertrainComponentTitle(core::PowertrainID, core::PowertrainComponentType, const std::string&) override {
    return NotHere();
  }
  Status ClearPowertrain(core::PowertrainID) override { return NotHere(); }
  float LowPassFilterCutoffFrequency() override { return 1; }
  Status SetLowPassFilterCutoffFrequency(float) override { return NotHere(); }

 private:
  Status startError_;
  // Initialised here rather than in the constructor, so State and StateObject work whether or not
  // the services started.
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  std::shared_ptr<recording::Service> tests_;
  std::shared_ptr<config::Service> config_;
  std::shared_ptr<signal::Service> signals_;
  std::shared_ptr<core::TransformationsManager> transformations_;
  // Created with the other services; it stays null only when the recording service failed to
  // start.
  std::shared_ptr<watcher::Watch<std::shared_ptr<recording::Recorder>>> recorderWatch_;

  // Shared pointers so the counting wrappers handed to handlers can keep incrementing even if they
  // outlive a particular stream; the getters load them without locking.
  std::shared_ptr<std::atomic<int>> recorderListenersClosed_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> subscriptionsEnded_ = std::make_shared<std::atomic<int>>(0);

  // Guards only the fields below; the service pointers above are set once in the constructor and
  // read without it.
  std::mutex mutex_;
  std::map<std::string, std::vector<protocol::BoardParameter>> boards_;
  Status loadZelkorResult_;
  std::vector<std::string> loadedCalibrations_;
  // Unset means ListTests falls back to the recording service's stored benchmarks.
  std::optional<std::vector<std::shared_ptr<recording::StoredTest>>> listedTests_;
  LoadTestDataCall lastLoad_;
};

}  // namespace thraxel::apis::v1::testing
