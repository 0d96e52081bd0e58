/*
 * Declares the fakes behind core::Manager for the handler tests. FakeManager owns FakeInput,
 * FakeOutput and FakePowertrain objects in public vectors and hands them out through the manager
 * interface, while each input and output keeps a reference to the manager's journal. Tests arrange
 * state by writing public fields, then check the outcome through those fields, the journal, or the
 * accessors for received values. Operations without fake behaviour return empty values or null, or
 * fail through NotFaked.
 */
#pragma once

// Configurable stand-ins for the core objects the input, output, sample and
// powertrain calls reach: signals, inputs, outputs, powertrains and the
// manager. Setters refuse what the real core refuses, with the same messages,
// so that tests see those messages travel to the client. Every call on the
// manager and on the fakes is written to one journal, in order.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "managers/core/manager/manager.h"
#include "managers/core/watcher/watch.h"

namespace thraxel::apis::v1::fakes {

// The calls made, in order ("SetAlias(x)", "SetOutputTarget(...)", ...).
class Journal {
 public:
  // Appends under the lock, so entries from several threads keep the order in which they arrived.
  void Add(std::string entry);
  std::vector<std::string> Entries() const;
  void Clear();

 private:
  // Mutable so that the const Entries() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A signal whose limits are public fields; Write, Listen and Watch do nothing or return null, so
// no samples flow through it.
class FakeSignal final : public signal::Signal {
 public:
  explicit FakeSignal(resources::SignalID id) : id_(id) {}

  // Plain values read and written by the overrides below; no check ties the user limits to the
  // system limits.
  float userMin = 0, userMax = 0, systemMin = 0, systemMax = 0, updateRate = 0;
  bool hasUserMin = false, hasUserMax = false, closed = false;

  resources::SignalID ID() const override { return id_; }
  // Written samples are dropped, and Latest stays empty.
  void Write(resources::TimePoint, bool, float) override {}
  std::optional<resources::FilteredSample> Latest() const override { return std::nullopt; }
  std::shared_ptr<signal::Listener> Listen() override { return nullptr; }
  float UserMin() const override { return userMin; }
  float UserMax() const override { return userMax; }
  bool HasUserMin() const override { return hasUserMin; }
  bool HasUserMax() const override { return hasUserMax; }
  float SystemMin() const override { return systemMin; }
  float SystemMax() const override { return systemMax; }
  // Always reports enabled and ignores SetEnabled, unlike FakeInput's own enabled flag.
  bool Enabled() const override { return true; }
  float UpdateRateHz() const override { return updateRate; }
  bool IsClosed() const override { return closed; }
  void SetUserMin(float min) override { userMin = min; }
  void SetUserMax(float max) override { userMax = max; }
  void SetHasUserMin(bool has) override { hasUserMin = has; }
  void SetHasUserMax(bool has) override { hasUserMax = has; }
  // Sets both limits in one statement through the comma operator.
  void SetSystemLimits(float min, float max) override { systemMin = min, systemMax = max; }
  void SetEnabled(bool) override {}
  // Sets only the flag that IsClosed reports; this class never signals the event that Closed()
  // returns.
  void Close() override { closed = true; }
  const OneShotEvent& Closed() const override { return closedEvent_; }
  std::shared_ptr<observer::Watcher> Watch(int, const std::string&) override { return nullptr; }

 private:
  resources::SignalID id_;
  OneShotEvent closedEvent_;
};

// An input whose capabilities follow its type. Not thread-safe: a test changes
// it only through the server, one call at a time.
class FakeInput final : public core::Input {
 public:
  FakeInput(resources::InputID id, resources::InputType type, resources::SignalID userSignal,
            resources::SignalID rawSignal, Journal& journal);

  std::string alias;
  // Public so that tests can arrange state and read back what the setters stored.
  bool enabled = true, reversed = false, closed = false;
  // 1 means no division; SetIntegerDivider accepts only values above zero.
  int32_t divider = 1;
  float tareOffset = 0;
  std::shared_ptr<FakeSignal> user, raw;
  // Set from the type in the constructor; a test may overwrite it to change what the setters
  // accept.
  core::InputCapabilities capabilities;  // from the type

  resources::InputID ID() const override { return id_; }
  // Null, so a handler that reads the definition gets nothing to work with.
  protocol::InputDefinitionPtr Definition() const override { return nullptr; }
  resources::InputType Type() const override { return type_; }
  core::InputCapabilities Capabilities() const override { return capabilities; }
  std::shared_ptr<signal::Signal> UserSignal() const override { return user; }
  std::shared_ptr<signal::Signal> RawSignal() const override { return raw; }
  float TareOffset() const override { return tareOffset; }
  bool Reversed() const override { return reversed; }
  int32_t Divider() const override { return divider; }
  std::string Alias() const override { return alias; }
  bool Enabled() const override { return enabled; }
  bool IsClosed() const override { return closed; }

  Status SetEnabled(bool value) override;
  Status SetReversed(bool value) override;
  Status SetIntegerDivider(int32_t value) override;
  Status SetAlias(const std::string& value) override;
  Status SetUserMin(float min) override;
  Status SetUserMax(float max) override;
  Status SetHasUserMin(bool has) override;
  Status SetHasUserMax(bool has) override;
  // Finishes at once by calling done with success on the caller's thread, without changing
  // tareOffset.
  void Tare(std::function<void(Status)> done) override { done(OkStatus()); }
  std::shared_ptr<observer::Watcher> Watch(int, const std::string&) override { return nullptr; }
  ::benchmark::Input SnapshotRecord() const override;

 private:
  resources::InputID id_;
  resources::InputType type_;
  Journal& journal_;
};

// An ESC output with two protocols (1: PWM 1000..2000 step 1, 50: DShot
// 0..2047 step 1), linked to an input.
class FakeOutput final : public core::Output {
 public:
  FakeOutput(core::OutputID id, core::InputPtr linked, Journal& journal);

  std::string alias;
  // Starts at protocol 1, one of the two protocols the definition lists.
  protocol::OutputProtocolType protocol = protocol::OutputProtocolType{1};
  // target starts null; the constructor sets cutoff.
  protocol::OutputTargetPtr target, cutoff;
  // The defaults equal the fixed bounds that SetUserRange enforces.
  float userMin = 1000, userMax = 2000;
  bool closed = false;

  core::OutputID ID() const override { return id_; }
  protocol::OutputDefinitionPtr Definition() const override { return definition_; }
  protocol::OutputType Type() const override { return protocol::OutputType::ESC; }
  core::InputPtr LinkedInput() const override { return linked_; }
  protocol::OutputProtocolType Protocol() const override { return protocol; }
  protocol::OutputTargetPtr Target() const override { return target; }
  protocol::OutputTargetPtr Cutoff() const override { return cutoff; }
  float UserMin() const override { return userMin; }
  float UserMax() const override { return userMax; }
  std::string Alias() const override { return alias; }
  bool IsClosed() const override { return closed; }
  // Never reported as activated, whatever the target.
  bool Activated() const override { return false; }

  Status SetOutputTarget(bool active, float value, float rateLimit) override;
  Status SetCutoff(bool active, float value, float rateLimit) override;
  Status SetUserRange(float min, float max) override;
  Status SetOutputProtocol(protocol::OutputProtocolType value) override;
  Status SetAlias(const std::string& value) override;
  std::shared_ptr<observer::Watcher> Watch(int, const std::string&) override { return nullptr; }
  ::benchmark::Output SnapshotRecord() const override;

 private:
  core::OutputID id_;
  core::InputPtr linked_;
  protocol::OutputDefinitionPtr definition_;
  Journal& journal_;
};

class FakePowertrain final : public core::Powertrain {
 public:
  explicit FakePowertrain(core::PowertrainID id) : id_(id) {}

  // Null until SetPowertrainOutput; RemovePowertrainOutput sets it back to null.
  core::OutputPtr output;
  // One source per slot: SetPowertrainInput replaces a slot's source and RemovePowertrainInput
  // erases it.
  std::map<core::PowertrainInputType, resources::SignalSource> inputs;
  std::vector<resources::SignalSource> extraInputs;
  std::vector<core::OutputID> extraOutputs;
  std::map<core::PowertrainComponentType, std::string> titles;
  // No manager operation fills this; only a test writing it directly does.
  std::map<core::PowertrainSignalType, resources::SignalID> derived;

  core::PowertrainID ID() const override { return id_; }
  core::OutputPtr Output() const override { return output; }
  std::map<core::PowertrainInputType, resources::SignalSource> Inputs() const override { return inputs; }
  std::vector<resources::SignalSource> ExtraInputs() const override { return extraInputs; }
  std::vector<core::OutputID> ExtraOutputs() const override { return extraOutputs; }
  std::map<core::PowertrainComponentType, std::string> ComponentTitles() const override { return titles; }
  std::map<core::PowertrainSignalType, resources::SignalID> DerivedSignals() const override { return derived; }
  std::shared_ptr<observer::Watcher> Watch(int, const std::string&) override { return nullptr; }
  ::benchmark::Powertrain SnapshotRecord() const override;

 private:
  core::PowertrainID id_;
};

// The manager: holds the fakes above and real watches; answers what a test
// configured. Operations a test does not configure fail with "not faked".
class FakeManager final : public core::Manager {
 public:
  FakeManager();
  // Back to the objects of a new manager, with an empty journal (the watches
  // stay).
  void Reset();

  // Each input and output holds a reference to this member, so they must not outlive the manager.
  Journal journal;

  // Board "sim" has inputs 1 (force, user signal 11, raw 10), 2 (rotation
  // speed, 21/20), 3 (PT100 temperature, 31/30) and 4 (the ESC output's value,
  // 41/41) and output 1 (linked to input 4).
  std::vector<std::shared_ptr<FakeInput>> inputs;
  // One output, "sim" output 1, after Reset.
  std::vector<std::shared_ptr<FakeOutput>> outputs;
  std::vector<std::shared_ptr<FakePowertrain>> powertrains;  // 1 to 8

  // The number is 1-based: InputAt(1) is inputs[0]. at() throws for numbers outside 1..4, and 0
  // wraps to the largest size_t.
  std::shared_ptr<FakeInput> InputAt(int number) const { return inputs.at(static_cast<size_t>(number - 1)); }

  // What the operations answer.
  std::optional<Error> cutoffPresent;  // refuses SetOutputTarget with it
  // When one is set, the matching operation returns it after journaling, instead of success.
  std::optional<Error> tareError, clearSequenceError, setSequenceError, clearPowertrainError;
  // Called by SignalSamples when set; otherwise that call returns an empty list.
  std::function<Result<std::vector<resources::FilteredSample>>()> signalSamples;

  // What they received.
  std::vector<resources::Sample> writtenSamples() const;
  std::vector<core::TimedAction> sequence() const;
  int signalSamplesCalls() const;

  // Created with the manager and left alone by Reset; the Watch methods open listeners on them.
  std::shared_ptr<watcher::Watch<core::InputPtr>> inputWatch = watcher::NewWatch<core::InputPtr>();
  std::shared_ptr<watcher::Watch<core::OutputPtr>> outputWatch = watcher::NewWatch<core::OutputPtr>();
  std::shared_ptr<watcher::Watch<core::PowertrainPtr>> powertrainWatch = watcher::NewWatch<core::PowertrainPtr>();
  std::shared_ptr<watcher::Watch<std::shared_ptr<signal::Signal>>> signalWatch =
      watcher::NewWatch<std::shared_ptr<signal::Signal>>();

  // Boards.
  std::vector<core::BoardPtr> Boards() override { return {}; }
  // Boards() is empty, and every board operation fails with "not faked".
  Result<core::BoardPtr> Board(const std::string&) override { return NotFaked(); }
  Status IdentifyBoard(const std::string&) override { return NotFaked(); }
  Status ResetBoard(const std::string&) override { return NotFaked(); }
  Status DisconnectBoard(const std::string&) override { return NotFaked(); }
  Status FlashBoardFirmware(const std::string&, const std::string&, int32_t) override { return NotFaked(); }
  Result<std::vector<protocol::BoardParameter>> GetBoardParameters(const std::string&) override { return NotFaked(); }
  Status SetBoardParameter(const std::string&, const protocol::BoardParameter&) override { return NotFaked(); }
  Status ClearBoardParameters(const std::string&) override { return NotFaked(); }
  Status CreateSimulatedBoard() override { return NotFaked(); }
  Result<core::BoardPtr> CreateExternalBoard(std::vector<protocol::InputDefinitionPtr>,
                                             std::vector<protocol::OutputDefinitionPtr>, const std::string&,
                                             const std::string&, const std::string&) override {
    return NotFaked();
  }
  Status WriteExternalSample(const resources::Sample& sample) override;
  Status SyncTimestamps() override { return NotFaked(); }

  // Inputs, outputs, signals.
  std::vector<core::InputPtr> Inputs() override;
  std::vector<core::OutputPtr> Outputs() override;
  Result<core::InputPtr> Input(const resources::InputID& id) override;
  Result<core::OutputPtr> Output(const core::OutputID& id) override;
  Status SetOutputTarget(const core::OutputID& id, bool active, float value, float rateLimit) override;
  std::vector<std::shared_ptr<signal::Signal>> Signals() override;
  Result<std::shared_ptr<signal::Signal>> Signal(resources::SignalID) override { return NotFaked(); }
  Result<std::vector<resources::FilteredSample>> SignalSamples() override;
  Status TareSensors() override;

  // Watches.
  std::shared_ptr<watcher::Listener<core::BoardPtr>> WatchBoards() override { return nullptr; }
  std::shared_ptr<watcher::Listener<core::InputPtr>> WatchInputs() override;
  std::shared_ptr<watcher::Listener<core::OutputPtr>> WatchOutputs() override;
  std::shared_ptr<watcher::Listener<std::shared_ptr<signal::Signal>>> WatchSignals() override;
  std::shared_ptr<watcher::Listener<core::PowertrainPtr>> WatchPowertrains() override;
  std::shared_ptr<watcher::Listener<core::StatePtr>> WatchState() override { return nullptr; }
  std::shared_ptr<watcher::Listener<std::shared_ptr<recording::Recorder>>> WatchBenchmarkBuilder() override {
    return nullptr;
  }
  std::shared_ptr<observer::Watcher> WatchInputTransformations() override { return nullptr; }

  // State and modes.
  core::StatePtr State() override { return nullptr; }
  void Clients(bool) override {}
  void SetDebug(bool) override {}
  // State() is null, and the developer and cutoff switches fail with "not faked".
  Status SetDeveloper(bool, const std::string&) override { return NotFaked(); }
  Status SetCutoffsDisabled(bool) override { return NotFaked(); }
  std::vector<core::CutoffCondition> CutoffConditions() override { return {}; }
  Status TriggerManualCutoff() override { return NotFaked(); }
  Status ClearCutoff() override { return NotFaked(); }

  // Sequences.
  Status SetActionSequence(const std::vector<core::TimedAction>& sequence) override;
  Status ClearActionSequence() override;

  // Powertrains.
  std::vector<core::PowertrainPtr> Powertrains() override;
  Result<core::PowertrainPtr> Powertrain(core::PowertrainID id) override;
  Status SetPowertrainInput(core::PowertrainID id, core::PowertrainInputType slot,
                            std::optional<resources::SignalSource> source) override;
  Status RemovePowertrainInput(core::PowertrainID id, core::PowertrainInputType slot) override;
  Status SetPowertrainOutput(core::PowertrainID id, const core::OutputID& output) override;
  Status RemovePowertrainOutput(core::PowertrainID id) override;
  Status SetPowertrainExtraInputs(core::PowertrainID id, const std::vector<resources::SignalSource>& sources) override;
  Status SetPowertrainExtraOutputs(core::PowertrainID id, const std::vector<core::OutputID>& outputs) override;
  Status SetPowertrainComponentTitle(core::PowertrainID id, core::PowertrainComponentType type,
                                     const std::string& title) override;
  Status ClearPowertrain(core::PowertrainID id) override;

  // Transformations and tests: not used here.
  std::vector<core::Transformation> ListInputTransformations() override { return {}; }
  Status SetInputTransformations(const std::vector<config::Transformation>&) override { return NotFaked(); }
  Status LoadZelkorTransformation(const std::string&) override { return NotFaked(); }
  std::shared_ptr<recording::Recorder> BenchmarkBuilder() override { return nullptr; }
  std::vector<std::shared_ptr<recording::StoredTest>> ListTests() override { return {}; }
  Result<std::shared_ptr<recording::StoredTest>> Test(const std::string&) override { return NotFaked(); }
  Status DeleteTest(const std::string&) override { return NotFaked(); }
  Result<core::TestDataPage> LoadTestData(const std::string&, bool, int, std::chrono::nanoseconds, int,
                                          const std::string&, float) override {
    return NotFaked();
  }
  // A fixed 1, which the setter below does not change.
  float LowPassFilterCutoffFrequency() override { return 1; }
  Status SetLowPassFilterCutoffFrequency(float) override { return NotFaked(); }

 private:
  // One message for every operation without a fake, so tests can tell it apart from the fakes' own
  // errors.
  static Error NotFaked() { return Error("not faked"); }
  // Checks that the id is in range, then indexes powertrains at id-1.
  Result<std::shared_ptr<FakePowertrain>> FindPowertrain(core::PowertrainID id);

  mutable std::mutex mutex_;  // guards what the calls received
  std::vector<resources::Sample> written_;
  std::vector<core::TimedAction> sequence_;
  // Counts every SignalSamples call, including calls that the configured function fails.
  int signalSamplesCalls_ = 0;
};

}  // namespace thraxel::apis::v1::fakes
