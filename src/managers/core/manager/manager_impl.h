#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "managers/core/manager/event_queue.h"
#include "managers/core/manager/new_manager.h"
#include "managers/core/manager/serial_worker.h"
#include "managers/core/state/state_impl.h"
#include "managers/core/watcher/watch.h"
#include "resources/monitored_mutex.h"
#include "resources/scheduler.h"

namespace thraxel::core {

// The core manager. Lock order: the manager's lock, then a core board's (and
// inside it an input's or output's); `conditionsMutex_` and `clientsMutex_`
// are taken alone, the state's lock is innermost. No lock is held while
// waiting for the main loop or a worker.
class ManagerImpl final : public Manager, public std::enable_shared_from_this<ManagerImpl> {
 public:
  explicit ManagerImpl(ManagerOptions options);
  ~ManagerImpl() override;
  ManagerImpl(const ManagerImpl&) = delete;
  ManagerImpl& operator=(const ManagerImpl&) = delete;

  // Starts the tasks; called once, right after construction.
  void Start();

  // Boards.
  std::vector<BoardPtr> Boards() override;
  Result<BoardPtr> Board(const std::string& boardID) override;
  Status IdentifyBoard(const std::string& boardID) override;
  Status ResetBoard(const std::string& boardID) override;
  Status DisconnectBoard(const std::string& boardID) override;
  Status FlashBoardFirmware(const std::string& boardID, const std::string& devCustomFile, int32_t devProtocol) override;
  Result<std::vector<protocol::BoardParameter>> GetBoardParameters(const std::string& boardID) override;
  Status SetBoardParameter(const std::string& boardID, const protocol::BoardParameter& parameter) override;
  Status ClearBoardParameters(const std::string& boardID) override;
  Status CreateSimulatedBoard() override;
  Result<BoardPtr> CreateExternalBoard(std::vector<protocol::InputDefinitionPtr> inputs,
                                       std::vector<protocol::OutputDefinitionPtr> outputs,
                                       const std::string& displayName, const std::string& modelNumber,
                                       const std::string& serialNumber) override;
  Status WriteExternalSample(const resources::Sample& sample) override;
  Status SyncTimestamps() override;

  // Inputs, outputs, signals.
  std::vector<InputPtr> Inputs() override;
  std::vector<OutputPtr> Outputs() override;
  Result<InputPtr> Input(const resources::InputID& id) override;
  Result<OutputPtr> Output(const OutputID& id) override;
  Status SetOutputTarget(const OutputID& id, bool active, float value, float rateLimit) override;
  std::vector<std::shared_ptr<signal::Signal>> Signals() override;
  Result<std::shared_ptr<signal::Signal>> Signal(resources::SignalID id) override;
  Result<std::vector<resources::FilteredSample>> SignalSamples() override;
  Status TareSensors() override;

  // Watches.
  std::shared_ptr<watcher::Listener<BoardPtr>> WatchBoards() override;
  std::shared_ptr<watcher::Listener<InputPtr>> WatchInputs() override;
  std::shared_ptr<watcher::Listener<OutputPtr>> WatchOutputs() override;
  std::shared_ptr<watcher::Listener<std::shared_ptr<signal::Signal>>> WatchSignals() override;
  std::shared_ptr<watcher::Listener<PowertrainPtr>> WatchPowertrains() override;
  std::shared_ptr<watcher::Listener<StatePtr>> WatchState() override;
  std::shared_ptr<watcher::Listener<std::shared_ptr<recording::Recorder>>> WatchBenchmarkBuilder() override;
  std::shared_ptr<observer::Watcher> WatchInputTransformations() override;

  // State and modes.
  StatePtr State() override { return state_; }
  void Clients(bool connected) override;
  void SetDebug(bool debug) override { state_->SetDebug(debug); }
  Status SetDeveloper(bool developer, const std::string& password) override;
  Status SetCutoffsDisabled(bool disabled) override;

  // Cutoffs.
  std::vector<CutoffCondition> CutoffConditions() override;
  Status TriggerManualCutoff() override;
  Status ClearCutoff() override;

  // Timed action sequences.
  Status SetActionSequence(const std::vector<TimedAction>& sequence) override;
  Status ClearActionSequence() override;

  // Powertrains.
  std::vector<PowertrainPtr> Powertrains() override;
  Result<PowertrainPtr> Powertrain(PowertrainID id) override;
  Status SetPowertrainInput(PowertrainID id, PowertrainInputType slot,
                            std::optional<resources::SignalSource> source) override;
  Status RemovePowertrainInput(PowertrainID id, PowertrainInputType slot) override;
  Status SetPowertrainOutput(PowertrainID id, const OutputID& output) override;
  Status RemovePowertrainOutput(PowertrainID id) override;
  Status SetPowertrainExtraInputs(PowertrainID id, const std::vector<resources::SignalSource>& sources) override;
  Status SetPowertrainExtraOutputs(PowertrainID id, const std::vector<OutputID>& outputs) override;
  Status SetPowertrainComponentTitle(PowertrainID id, PowertrainComponentType type, const std::string& title) override;
  Status ClearPowertrain(PowertrainID id) override;

  // Input transformations.
  std::vector<Transformation> ListInputTransformations() override;
  Status SetInputTransformations(const std::vector<config::Transformation>& transformations) override;
  Status LoadZelkorTransformation(const std::string& id) override;

  // Recorded tests.
  std::shared_ptr<recording::Recorder> BenchmarkBuilder() override;
  void RefreshSystemSnapshot() override;
  std::vector<std::shared_ptr<recording::StoredTest>> ListTests() override;
  Result<std::shared_ptr<recording::StoredTest>> Test(const std::string& uuid) override;
  Status DeleteTest(const std::string& uuid) override;
  Result<TestDataPage> LoadTestData(const std::string& testUuid, bool continuous, int continuousSegmentIndex,
                                    std::chrono::nanoseconds resampleStep, int pageSize,
                                    const std::string& nextPageToken, float lowPassFilterCutoffHz) override;

  float LowPassFilterCutoffFrequency() override { return kReportedCutoffHz; }
  Status SetLowPassFilterCutoffFrequency(float cutoff) override;

  // The periodic tasks, one pass each (tests with pollPeriod 0 call them).
  void PollCutoffs();
  void ExpireActionSequence();
  void FeedRecorder();
  // Returns once the cutoff worker has run every job posted before the call.
  void WaitForCutoffWorker();

  // The filter setting the manager reports and gives the test snapshot.
  static constexpr float kReportedCutoffHz = 1;

 private:
  // Main loop and board registration.
  void RunMainLoop();
  void Publish(const EventQueue::Batch& batch);
  void TakeAnnouncedBoards();
  void ProcessNewBoard(const hardware::BoardPtr& hardwareBoard);
  void DrainSignalReports();
  void LogAsyncErrors();

  // Cutoffs.
  Status TriggerCutoff(CutoffSource source, std::optional<signal::Fuse> fuse);
  // TriggerCutoff on the cutoff worker; its error is logged.
  void TriggerCutoffLater(CutoffSource source, std::optional<signal::Fuse> fuse);
  // Clears the running sequence on the cutoff worker unless another sequence
  // was started since the request (`requestedAtSequence`: SequencesStarted then).
  void ClearActionSequenceLater(uint64_t requestedAtSequence);

  // Sequences.
  Status ValidateAndStartSequence(const std::vector<TimedAction>& sequence);

  // Under the manager's lock.
  BoardPtr FindBoardLocked(const std::string& path) const;
  std::vector<BoardPtr> SortedBoardsLocked() const;

  Status RequireDeveloper() const;
  Result<std::shared_ptr<PowertrainsManager>> PowertrainsOrError() const;
  resources::TimePoint Now() const;
  Scheduler& Sched() const { return *scheduler_; }

  const ManagerOptions options_;
  Scheduler* const scheduler_;
  const std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
  const std::shared_ptr<StateImpl> state_;
  std::shared_ptr<PowertrainsManager> powertrains_;

  const std::shared_ptr<watcher::Watch<BoardPtr>> boardWatch_;
  const std::shared_ptr<watcher::Watch<StatePtr>> stateWatch_;
  const std::shared_ptr<watcher::Watch<InputPtr>> inputWatch_;
  const std::shared_ptr<watcher::Watch<OutputPtr>> outputWatch_;
  const std::shared_ptr<watcher::Watch<std::shared_ptr<signal::Signal>>> signalsWatch_;
  const std::shared_ptr<watcher::Watch<PowertrainPtr>> powertrainsWatch_;
  const std::shared_ptr<watcher::Watch<std::shared_ptr<recording::Recorder>>> builderWatch_;

  Receiver<hardware::BoardPtr> boardCreated_;
  std::shared_ptr<signal::SignalChannel> signalReports_;
  Receiver<Error> asyncErrors_;

  mutable MonitoredMutex mutex_;
  std::map<std::string, BoardPtr> boards_;  // by path; entries are never removed

  std::mutex conditionsMutex_;
  std::vector<CutoffCondition> cutoffConditions_;
  std::mutex pollMutex_;  // one cutoff poll at a time

  std::mutex clientsMutex_;
  bool hasClient_ = false;

  // Taken shared by an active output target from its cutoff check until the
  // board has it, and exclusively by a cutoff while it collects the activated
  // outputs and sets the condition. Taken before the manager's lock.
  std::shared_mutex targetGate_;
  // A signal cutoff is queued on the cutoff worker and has not run yet.
  std::atomic<bool> signalTriggerQueued_{false};
  // The state is to be handed to its watch even if it did not change.
  std::atomic<bool> stateRepublish_{false};

  // Bumped by the main loop after each batch it published (CreateExternalBoard
  // waits on it).
  std::mutex ioMutex_;
  std::condition_variable ioChanged_;
  uint64_t ioGeneration_ = 0;

  // Only the main loop touches these.
  std::vector<std::unique_ptr<observer::Subscription>> boardFollowers_;
  std::shared_ptr<signal::Listener> recordingListener_;

  std::mutex feedMutex_;
  std::vector<resources::FilteredSample> feedPending_;
  bool feedPosted_ = false;

  // Stopped in this order by the destructor (reverse of declaration for the
  // members below).
  std::unique_ptr<SerialWorker> recordingWorker_;
  std::unique_ptr<SerialWorker> cutoffWorker_;
  std::thread mainLoop_;
  std::vector<std::unique_ptr<observer::Subscription>> subscriptions_;
  std::vector<Timer> timers_;
};

}  // namespace thraxel::core
