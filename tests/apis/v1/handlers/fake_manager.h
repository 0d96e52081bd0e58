/*
 * Implements core::Manager for the API handler tests from plain fields that the test fills in,
 * with private helpers that journal the calls they serve. Board lookups, setters and board
 * operations go through Record or Op, which append a text line to a call list guarded by mutex_;
 * Op also fails an operation whose name is a key in failures. State is one shared pointer to a
 * FakeState that is never edited in place: SetState and the setters swap in a new copy under the
 * mutex. WatchBoards and WatchState open listeners on boardsWatch and stateWatch, seeded with the
 * current boards or state, and wrap them in CountingListener so that opens and closes can be
 * counted. MakeCoreBoard and FakeCoreBoard give boards whose path and readiness come from a
 * FakeBoard and that have no inputs or outputs.
 */
#pragma once

// A configurable stand-in for the core manager, for tests of the API handlers:
// it records every operation it is asked for, answers from plain fields, fails
// an operation with a chosen message, and serves real watches so that streams
// see initial values, changes and the end of a watch.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../converters/fakes.h"
#include "managers/core/manager/manager.h"
#include "managers/core/watcher/watch.h"

namespace thraxel::apis::v1::fakes {

class FakeState final : public core::State {
 public:
  // Returned as is by Cutoff(); it stays null unless the test sets it.
  core::CutoffConditionPtr cutoff;
  bool debug = false, developer = false, taring = false, cutoffsDisabled = false;
  // Default for ActionSequenceRunningUntil until a test sets another time.
  resources::TimePoint runningUntil = resources::kZeroTimePoint;

  core::CutoffConditionPtr Cutoff() const override { return cutoff; }
  bool Debug() const override { return debug; }
  bool Developer() const override { return developer; }
  bool SensorsTaring() const override { return taring; }
  bool CutoffsDisabled() const override { return cutoffsDisabled; }
  resources::TimePoint ActionSequenceRunningUntil() const override { return runningUntil; }
};

// Takes its path and readiness from the FakeBoard it wraps, so a test that edits that FakeBoard
// changes what Path() and Ready() report. Every input and output lookup answers empty or null, and
// Watch answers null.
class FakeCoreBoard final : public core::Board {
 public:
  explicit FakeCoreBoard(std::shared_ptr<FakeBoard> hardware) : hardware_(std::move(hardware)) {}

  hardware::BoardPtr Hardware() const override { return hardware_; }
  std::string Path() const override { return hardware_->path; }
  bool Ready() const override { return hardware_->ready; }
  std::vector<core::InputPtr> Inputs() const override { return {}; }
  std::vector<core::OutputPtr> Outputs() const override { return {}; }
  core::InputPtr Input(protocol::InputID) const override { return nullptr; }
  core::OutputPtr Output(protocol::OutputID) const override { return nullptr; }
  std::vector<core::OutputPtr> ActivatedOutputs() const override { return {}; }
  Status ClearOutputTargetSequence() override { return OkStatus(); }
  std::shared_ptr<observer::Watcher> Watch(int, const std::string&) override { return nullptr; }

 private:
  std::shared_ptr<FakeBoard> hardware_;
};

// Wraps a new FakeBoard, for example MakeCoreBoard("sim") gives a ready board whose Path() is
// "sim".
inline core::BoardPtr MakeCoreBoard(const std::string& path, bool ready = true) {
  auto hardware = std::make_shared<FakeBoard>();
  hardware->path = path;
  hardware->ready = ready;
  return std::make_shared<FakeCoreBoard>(std::move(hardware));
}

// Passes everything to the manager's listener and counts Close calls, so that
// tests see when a stream lets go of its listener.
template <typename T>
class CountingListener final : public watcher::Listener<T> {
 public:
  CountingListener(std::shared_ptr<watcher::Listener<T>> inner, std::shared_ptr<std::atomic<int>> closes)
      : inner_(std::move(inner)), closes_(std::move(closes)) {}
  watcher::ValueStream<T>& Stream() override { return inner_->Stream(); }
  void Close() override {
    // exchange makes a second Close on the same listener leave the count alone, so the counter
    // counts listeners rather than Close calls; every Close is still forwarded to the inner
    // listener.
    if (!closed_.exchange(true)) ++*closes_;
    inner_->Close();
  }

 private:
  std::shared_ptr<watcher::Listener<T>> inner_;
  // Shared with the manager, so the counter stays valid even when a listener outlives the
  // FakeManager that opened it.
  std::shared_ptr<std::atomic<int>> closes_;
  std::atomic<bool> closed_{false};
};

class FakeManager final : public core::Manager {
 public:
  // SetDeveloper compares the password it is given with this constant when developer mode is being
  // switched on.
  static constexpr const char* kPassword = "quillomat";

  // --- What the test sets up (before calls are made, or under Lock()) ---
  std::vector<core::BoardPtr> boards;
  // Returned as a copy by CutoffConditions().
  std::vector<core::CutoffCondition> cutoffConditions;
  // Returned by LowPassFilterCutoffFrequency(); SetLowPassFilterCutoffFrequency does not change
  // it.
  float lowPassFilterHz = 1;
  // Operation name -> the message it fails with.
  std::map<std::string, std::string> failures;
  // What CreateExternalBoard answers on success.
  core::BoardPtr externalBoard = MakeCoreBoard("external_1");

  // --- What the handlers asked for ---
  std::vector<std::string> Calls() {
    // Returns a copy taken under the lock, so the test can read it while a handler thread is still
    // appending.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The lists passed to the latest CreateExternalBoard call, replaced on each call, including a
  // call that then fails.
  std::vector<protocol::InputDefinitionPtr> externalInputs;
  std::vector<protocol::OutputDefinitionPtr> externalOutputs;

  // Listeners opened on WatchBoards/WatchState and how many have been closed.
  int ListenersOpened() const { return opened_.load(); }
  // Counts listeners that have had Close called at least once, whether the stream or the watch
  // closed them.
  int ListenersClosed() const { return closes_->load(); }

  // Tests push board changes or end the board streams through this watch; WatchBoards opens its
  // listeners on it.
  std::shared_ptr<watcher::Watch<core::BoardPtr>> boardsWatch = watcher::NewWatch<core::BoardPtr>();
  // As boardsWatch, for state; setters such as SetDebug only swap the snapshot and submit nothing
  // here, so a stream sees a new state only when the test submits one.
  std::shared_ptr<watcher::Watch<core::StatePtr>> stateWatch = watcher::NewWatch<core::StatePtr>();

  // The state handlers see; replaced whole (states are immutable snapshots).
  void SetState(FakeState state) {
    std::lock_guard lock(mutex_);
    // A new pointer, so a StatePtr that a handler already holds keeps the old values.
    state_ = std::make_shared<FakeState>(std::move(state));
  }
  FakeState CurrentState() {
    std::lock_guard lock(mutex_);
    // Returns a copy, not the shared snapshot.
    return *state_;
  }

  // --- core::Manager ---
  std::vector<core::BoardPtr> Boards() override { return boards; }
  Result<core::BoardPtr> Board(const std::string& boardID) override {
    // Recorded before the search, so a lookup that finds nothing still shows up in Calls, for
    // example as "Board missing".
    Record("Board " + boardID);
    for (const auto& board : boards) {
      // Linear search by Path(); when two boards share a path, the first in the vector wins.
      if (board->Path() == boardID) return board;
    }
    return Error("cannot find requested board: " + boardID);
  }
  Status IdentifyBoard(const std::string& boardID) override { return Op("IdentifyBoard", boardID); }
  Status ResetBoard(const std::string& boardID) override { return Op("ResetBoard", boardID); }
  Status DisconnectBoard(const std::string& boardID) override { return Op("DisconnectBoard", boardID); }
  Status FlashBoardFirmware(const std::string& boardID, const std::string& devCustomFile,
                            int32_t devProtocol) override {
    // The three arguments are joined with spaces, for example ("sim", "fw.bin", 3) is recorded as
    // "FlashBoardFirmware sim fw.bin 3".
    return Op("FlashBoardFirmware", boardID + " " + devCustomFile + " " + std::to_string(devProtocol));
  }
  Result<std::vector<protocol::BoardParameter>> GetBoardParameters(const std::string&) override {
    return Error("not faked");
  }
  Status SetBoardParameter(const std::string&, const protocol::BoardParameter&) override { return Error("not faked"); }
  Status ClearBoardParameters(const std::string&) override { return Error("not faked"); }
  Status CreateSimulatedBoard() override { return Op("CreateSimulatedBoard", ""); }
  Result<core::BoardPtr> CreateExternalBoard(std::vector<protocol::InputDefinitionPtr> inputs,
                                             std::vector<protocol::OutputDefinitionPtr> outputs,
                                             const std::string& displayName, const std::string& modelNumber,
                                             const std::string& serialNumber) override {
    // Stored before the failure check, so the test can inspect the definitions even when the call
    // is made to fail.
    externalInputs = std::move(inputs);
    externalOutputs = std::move(outputs);
    // A failure set for "CreateExternalBoard" wins over the emptiness check below: with no inputs,
    // no outputs and a failure message "boom", the call fails with "boom".
    if (Status status = Op("CreateExternalBoard", displayName + " " + modelNumber + " " + serialNumber); !status.ok()) {
      return status.error();
    }
    if (externalInputs.empty() && externalOutputs.empty()) return Error("cannot create an empty external board");
    // Answers the same externalBoard pointer on every successful call.
    return externalBoard;
  }
  Status WriteExternalSample(const resources::Sample&) override { return Error("not faked"); }
  Status SyncTimestamps() override { return Op("SyncTimestamps", ""); }

  std::vector<core::InputPtr> Inputs() override { return {}; }
  std::vector<core::OutputPtr> Outputs() override { return {}; }
  Result<core::InputPtr> Input(const resources::InputID&) override { return Error("not faked"); }
  Result<core::OutputPtr> Output(const core::OutputID&) override { return Error("not faked"); }
  Status SetOutputTarget(const core::OutputID&, bool, float, float) override { return Error("not faked"); }
  std::vector<std::shared_ptr<signal::Signal>> Signals() override { return {}; }
  Result<std::shared_ptr<signal::Signal>> Signal(resources::SignalID) override { return Error("not faked"); }
  Result<std::vector<resources::FilteredSample>> SignalSamples() override { return Error("not faked"); }
  Status TareSensors() override { return Error("not faked"); }

  std::shared_ptr<watcher::Listener<core::BoardPtr>> WatchBoards() override {
    // Counted before the listener exists, so ListenersOpened minus ListenersClosed is the number
    // of listeners still open.
    ++opened_;
    // The listener starts with the boards vector as it is at this call, so a stream first sends
    // those boards and then whatever the test submits to boardsWatch.
    return std::make_shared<CountingListener<core::BoardPtr>>(boardsWatch->NewListener(boards, "test boards"), closes_);
  }
  std::shared_ptr<watcher::Listener<core::InputPtr>> WatchInputs() override { return nullptr; }
  std::shared_ptr<watcher::Listener<core::OutputPtr>> WatchOutputs() override { return nullptr; }
  std::shared_ptr<watcher::Listener<std::shared_ptr<signal::Signal>>> WatchSignals() override { return nullptr; }
  std::shared_ptr<watcher::Listener<core::PowertrainPtr>> WatchPowertrains() override { return nullptr; }
  std::shared_ptr<watcher::Listener<core::StatePtr>> WatchState() override {
    ++opened_;
    // Seeded with the single current snapshot, so a state stream starts with exactly one value.
    return std::make_shared<CountingListener<core::StatePtr>>(stateWatch->NewListener({State()}, "test state"),
                                                              closes_);
  }
  std::shared_ptr<watcher::Listener<std::shared_ptr<recording::Recorder>>> WatchBenchmarkBuilder() override {
    return nullptr;
  }
  std::shared_ptr<observer::Watcher> WatchInputTransformations() override { return nullptr; }

  core::StatePtr State() override {
    std::lock_guard lock(mutex_);
    // Returns the shared snapshot under the lock; later setters replace state_ and leave this
    // pointer as it is.
    return state_;
  }
  void Clients(bool) override {}
  void SetDebug(bool debug) override {
    Record(std::string("SetDebug ") + (debug ? "true" : "false"));
    // The lambda captures by reference; Change calls it at once under the lock, before SetDebug
    // returns.
    Change([&](FakeState& state) { state.debug = debug; });
  }
  Status SetDeveloper(bool developer, const std::string& password) override {
    // Recorded before the password check, so a refused attempt also appears in Calls, while only
    // the word true or false is recorded and never the password.
    Record(std::string("SetDeveloper ") + (developer ? "true" : "false"));
    // Switching developer mode off needs no password; switching it on with the wrong one fails and
    // leaves the state unchanged.
    if (developer && password != kPassword) return Error("incorrect developer password");
    Change([&](FakeState& state) { state.developer = developer; });
    return OkStatus();
  }
  Status SetCutoffsDisabled(bool disabled) override {
    Record(std::string("SetCutoffsDisabled ") + (disabled ? "true" : "false"));
    Change([&](FakeState& state) { state.cutoffsDisabled = disabled; });
    return OkStatus();
  }

  std::vector<core::CutoffCondition> CutoffConditions() override { return cutoffConditions; }
  Status TriggerManualCutoff() override { return Op("TriggerManualCutoff", ""); }
  Status ClearCutoff() override { return Op("ClearCutoff", ""); }

  Status SetActionSequence(const std::vector<core::TimedAction>&) override { return Error("not faked"); }
  Status ClearActionSequence() override { return Error("not faked"); }

  std::vector<core::PowertrainPtr> Powertrains() override { return {}; }
  Result<core::PowertrainPtr> Powertrain(core::PowertrainID) override { return Error("not faked"); }
  Status SetPowertrainInput(core::PowertrainID, core::PowertrainInputType,
                            std::optional<resources::SignalSource>) override {
    return Error("not faked");
  }
  Status RemovePowertrainInput(core::PowertrainID, core::PowertrainInputType) override { return Error("not faked"); }
  Status SetPowertrainOutput(core::PowertrainID, const core::OutputID&) override { return Error("not faked"); }
  Status RemovePowertrainOutput(core::PowertrainID) override { return Error("not faked"); }
  Status SetPowertrainExtraInputs(core::PowertrainID, const std::vector<resources::SignalSource>&) override {
    return Error("not faked");
  }
  Status SetPowertrainExtraOutputs(core::PowertrainID, const std::vector<core::OutputID>&) override {
    return Error("not faked");
  }
  Status SetPowertrainComponentTitle(core::PowertrainID, core::PowertrainComponentType, const std::string&) override {
    return Error("not faked");
  }
  Status ClearPowertrain(core::PowertrainID) override { return Error("not faked"); }

  std::vector<core::Transformation> ListInputTransformations() override { return {}; }
  Status SetInputTransformations(const std::vector<config::Transformation>&) override { return Error("not faked"); }
  Status LoadZelkorTransformation(const std::string&) override { return Error("not faked"); }

  std::shared_ptr<recording::Recorder> BenchmarkBuilder() override { return nullptr; }
  std::vector<std::shared_ptr<recording::StoredTest>> ListTests() override { return {}; }
  Result<std::shared_ptr<recording::StoredTest>> Test(const std::string&) override { return Error("not faked"); }
  Status DeleteTest(const std::string&) override { return Error("not faked"); }
  Result<core::TestDataPage> LoadTestData(const std::string&, bool, int, std::chrono::nanoseconds, int,
                                          const std::string&, float) override {
    return Error("not faked");
  }

  float LowPassFilterCutoffFrequency() override { return lowPassFilterHz; }
  Status SetLowPassFilterCutoffFrequency(float) override { return Error("not faked"); }

 private:
  // Takes the lock, so Op and the setters must not call it while they already hold mutex_.
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  Status Op(const std::string& name, const std::string& argument) {
    // An empty argument leaves no trailing space: Op("SyncTimestamps", "") records
    // "SyncTimestamps", and Op("ResetBoard", "sim") records "ResetBoard sim".
    Record(argument.empty() ? name : name + " " + argument);
    // The failure is looked up by name alone, so it applies to every argument, and the call is
    // recorded even when it fails.
    if (auto it = failures.find(name); it != failures.end()) return Error(it->second);
    return OkStatus();
  }

  template <typename Edit>
  void Change(Edit edit) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<FakeState>(*state_);
    edit(*next);
    state_ = std::move(next);
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  // Starts as a default FakeState, with every flag false and no cutoff.
  std::shared_ptr<const FakeState> state_ = std::make_shared<FakeState>();
  std::atomic<int> opened_{0};
  std::shared_ptr<std::atomic<int>> closes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace thraxel::apis::v1::fakes
