#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "managers/core/io/board.h"
#include "managers/core/io/ids.h"
#include "managers/core/io/input.h"
#include "managers/core/io/output.h"
#include "managers/core/manager/timed_action.h"
#include "managers/core/powertrains/powertrain.h"
#include "managers/core/powertrains/types.h"
#include "managers/core/state/cutoff.h"
#include "managers/core/state/state.h"
#include "managers/core/transformations/transformation.h"
#include "managers/core/watcher/listener.h"
#include "resources/error.h"
#include "resources/observer/observable.h"
#include "resources/sample.h"
#include "resources/signal_source.h"
#include "services/hardware/board.h"
#include "services/hardware/protocol/board_parameter.h"
#include "services/hardware/protocol/definitions.h"
#include "services/recording/recorder.h"
#include "services/recording/stored_test.h"
#include "services/signal/signal.h"

namespace thraxel::core {

// One page of a stored test's data, with the transformation values appended
// to every group.
struct TestDataPage {
  std::vector<resources::SampleGroup> groups;
  std::string nextPageToken;
  // How far the generation of a continuous query has got (0 to 100).
  float percentage = 0;
  int64_t rowCount = 0;
};

// The hub of the process: turns every hardware board into a core board with
// inputs and outputs, owns the state and the cutoffs, the action sequences,
// the powertrains and the transformations, feeds the test recorder, and offers
// every operation the API exposes. Every operation is safe from any task and
// reports failures as errors carrying the user-facing message.
class Manager {
 public:
  virtual ~Manager() = default;

  // Boards. Board identifiers are board paths.
  virtual std::vector<BoardPtr> Boards() = 0;  // by path, byte-wise
  virtual Result<BoardPtr> Board(const std::string& boardID) = 0;
  virtual Status IdentifyBoard(const std::string& boardID) = 0;
  virtual Status ResetBoard(const std::string& boardID) = 0;
  virtual Status DisconnectBoard(const std::string& boardID) = 0;
  // `devProtocol` 0: the board's own protocol.
  virtual Status FlashBoardFirmware(const std::string& boardID, const std::string& devCustomFile,
                                    int32_t devProtocol) = 0;
  virtual Result<std::vector<protocol::BoardParameter>> GetBoardParameters(const std::string& boardID) = 0;
  virtual Status SetBoardParameter(const std::string& boardID, const protocol::BoardParameter& parameter) = 0;
  virtual Status ClearBoardParameters(const std::string& boardID) = 0;
  virtual Status CreateSimulatedBoard() = 0;
  virtual Result<BoardPtr> CreateExternalBoard(std::vector<protocol::InputDefinitionPtr> inputs,
                                               std::vector<protocol::OutputDefinitionPtr> outputs,
                                               const std::string& displayName, const std::string& modelNumber,
                                               const std::string& serialNumber) = 0;
  virtual Status WriteExternalSample(const resources::Sample& sample) = 0;
  virtual Status SyncTimestamps() = 0;

  // Inputs, outputs, signals.
  virtual std::vector<InputPtr> Inputs() = 0;    // by board path, then number
  virtual std::vector<OutputPtr> Outputs() = 0;  // by board path, then number
  virtual Result<InputPtr> Input(const resources::InputID& id) = 0;
  virtual Result<OutputPtr> Output(const OutputID& id) = 0;
  virtual Status SetOutputTarget(const OutputID& id, bool active, float value, float rateLimit) = 0;
  virtual std::vector<std::shared_ptr<signal::Signal>> Signals() = 0;
  virtual Result<std::shared_ptr<signal::Signal>> Signal(resources::SignalID id) = 0;
  // The latest value of every signal, transformation values included.
  virtual Result<std::vector<resources::FilteredSample>> SignalSamples() = 0;
  // Tares every input with tare at once; returns when all have finished.
  virtual Status TareSensors() = 0;

  // Watches: initial values, then every change.
  virtual std::shared_ptr<watcher::Listener<BoardPtr>> WatchBoards() = 0;
  virtual std::shared_ptr<watcher::Listener<InputPtr>> WatchInputs() = 0;
  virtual std::shared_ptr<watcher::Listener<OutputPtr>> WatchOutputs() = 0;
  virtual std::shared_ptr<watcher::Listener<std::shared_ptr<signal::Signal>>> WatchSignals() = 0;
  virtual std::shared_ptr<watcher::Listener<PowertrainPtr>> WatchPowertrains() = 0;
  virtual std::shared_ptr<watcher::Listener<StatePtr>> WatchState() = 0;
  virtual std::shared_ptr<watcher::Listener<std::shared_ptr<recording::Recorder>>> WatchBenchmarkBuilder() = 0;
  virtual std::shared_ptr<observer::Watcher> WatchInputTransformations() = 0;

  // State and modes.
  virtual StatePtr State() = 0;
  // Called once a second by the API server: whether a client was seen.
  virtual void Clients(bool connected) = 0;
  virtual void SetDebug(bool debug) = 0;
  virtual Status SetDeveloper(bool developer, const std::string& password) = 0;
  virtual Status SetCutoffsDisabled(bool disabled) = 0;

  // Cutoffs.
  virtual std::vector<CutoffCondition> CutoffConditions() = 0;
  virtual Status TriggerManualCutoff() = 0;
  virtual Status ClearCutoff() = 0;

  // Timed action sequences.
  virtual Status SetActionSequence(const std::vector<TimedAction>& sequence) = 0;
  virtual Status ClearActionSequence() = 0;

  // Powertrains.
  virtual std::vector<PowertrainPtr> Powertrains() = 0;
  virtual Result<PowertrainPtr> Powertrain(PowertrainID id) = 0;
  virtual Status SetPowertrainInput(PowertrainID id, PowertrainInputType slot,
                                    std::optional<resources::SignalSource> source) = 0;
  virtual Status RemovePowertrainInput(PowertrainID id, PowertrainInputType slot) = 0;
  virtual Status SetPowertrainOutput(PowertrainID id, const OutputID& output) = 0;
  virtual Status RemovePowertrainOutput(PowertrainID id) = 0;
  virtual Status SetPowertrainExtraInputs(PowertrainID id, const std::vector<resources::SignalSource>& sources) = 0;
  virtual Status SetPowertrainExtraOutputs(PowertrainID id, const std::vector<OutputID>& outputs) = 0;
  virtual Status SetPowertrainComponentTitle(PowertrainID id, PowertrainComponentType type,
                                             const std::string& title) = 0;
  virtual Status ClearPowertrain(PowertrainID id) = 0;

  // Input transformations. The internal ones are listed in developer mode only
  // and can never be replaced by a client.
  virtual std::vector<Transformation> ListInputTransformations() = 0;
  virtual Status SetInputTransformations(const std::vector<config::Transformation>& transformations) = 0;
  virtual Status LoadZelkorTransformation(const std::string& id) = 0;

  // Recorded tests.
  virtual std::shared_ptr<recording::Recorder> BenchmarkBuilder() = 0;
  // Hands the test recorder's system snapshot every input's and output's
  // record now, rather than at the boards' next look (at most 5 a second), so
  // that a setting changed just before a recording starts does not reach the
  // recorder after the start and count as a change during the recording.
  virtual void RefreshSystemSnapshot() {}
  virtual std::vector<std::shared_ptr<recording::StoredTest>> ListTests() = 0;
  virtual Result<std::shared_ptr<recording::StoredTest>> Test(const std::string& uuid) = 0;
  virtual Status DeleteTest(const std::string& uuid) = 0;
  virtual Result<TestDataPage> LoadTestData(const std::string& testUuid, bool continuous, int continuousSegmentIndex,
                                            std::chrono::nanoseconds resampleStep, int pageSize,
                                            const std::string& nextPageToken, float lowPassFilterCutoffHz) = 0;

  // The low-pass filter: always reported as 1 Hz.
  virtual float LowPassFilterCutoffFrequency() = 0;
  virtual Status SetLowPassFilterCutoffFrequency(float cutoff) = 0;
};

using ManagerPtr = std::shared_ptr<Manager>;

}  // namespace thraxel::core
