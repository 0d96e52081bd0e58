/*
 * Implements the manager's hardware board, core board, input, output, hardware service, recorder,
 * stored test, recording service and transformations interfaces with fixed answers. Tests set
 * public fields to shape replies and read back counters and recorded arguments. CoreBoard owns the
 * fakes::Input and fakes::Output objects a test adds and reports an output as activated only while
 * the board is ready and that output's Activated returns true. Each Add or SetReady notifies the
 * board's observable after its lock is released, so watchers see the change.
 * Output::SetOutputTarget, on success, tells its ChangeSink to request a clear of the action
 * sequence, and Input holds tare callbacks until FinishTares runs them.
 */
#pragma once

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "managers/core/io/board.h"
#include "managers/core/state/activation.h"
#include "managers/core/transformations/manager.h"
#include "resources/channel.h"
#include "services/hardware/protocol/handshake.h"
#include "services/hardware/service.h"
#include "services/recording/service.h"
#include "services/recording/system_snapshot.h"
#include "services/signal/service.h"

// Small stand-ins for the manager's collaborators. Each records what the
// manager asked of it and answers from public fields; fields that tests change
// while the manager runs are atomics or guarded.
namespace thraxel::core::fakes {

// Most queries get constant answers. Ready and Disconnected both follow the ready atomic, so
// flipping it switches both at once. Parameter, flash and sequence calls are recorded under mutex.
class HardwareBoard final : public hardware::Board {
 public:
  explicit HardwareBoard(std::string path) : path_(std::move(path)) {}

  std::atomic<bool> ready{true};
  std::atomic<bool> flashing{false};
  protocol::HandshakePtr handshake;
  // Read under mutex but written without it, which holds only because it is set before the manager
  // starts.
  std::optional<Error> sequenceError;  // set before the test runs
  // What the manager asked for.
  std::mutex mutex;
  std::vector<std::vector<protocol::TimedOutputTargetPtr>> sequences;
  std::vector<std::pair<std::string, hardware::FlashProtocol>> flashes;
  // One counter for get, set and clear together, so a test sees the sum of all three.
  int parameterCalls = 0;

  bool Busy() override { return false; }
  Status ClearBoardParameters() override {
    std::lock_guard lock(mutex);
    ++parameterCalls;
    return OkStatus();
  }
  Status ClearOutputTargetSequence() override { return OkStatus(); }
  bool Connecting() override { return false; }
  std::string ConnectionError() override { return ""; }
  bool Disconnected() override { return !ready; }
  std::vector<int> FaultCodes() override { return {}; }
  std::string FirmwareFlashError() override { return ""; }
  bool FirmwareFlashing() override { return flashing; }
  Status FlashFirmware(const std::string& customPath, hardware::FlashProtocol p) override {
    std::lock_guard lock(mutex);
    flashes.emplace_back(customPath, p);
    return OkStatus();
  }
  Result<std::vector<protocol::BoardParameter>> GetBoardParameters() override {
    std::lock_guard lock(mutex);
    ++parameterCalls;
    // Every call returns the same one-parameter list, whatever was set before.
    return std::vector<protocol::BoardParameter>{protocol::BoardParameter(7, 42)};
  }
  protocol::HandshakePtr Handshake() override { return handshake; }
  Status Identify() override { return OkStatus(); }
  bool LimitSwitchState() override { return false; }
  std::shared_ptr<protocol::Output> Output(protocol::OutputID) override { return nullptr; }
  std::string Path() override { return path_; }
  bool Ready() override { return ready; }
  Status Reset() override { return OkStatus(); }
  std::string RuntimeError() override { return ""; }
  Status SetBoardParameter(protocol::BoardParameter) override {
    std::lock_guard lock(mutex);
    ++parameterCalls;
    return OkStatus();
  }
  Status SetInputListener(protocol::InputID, std::shared_ptr<protocol::InputStream>) override { return OkStatus(); }
  Status SetOutputProtocol(protocol::OutputID, protocol::OutputProtocolType) override { return OkStatus(); }
  Status SetOutputTarget(protocol::OutputTargetPtr) override { return OkStatus(); }
  Status SetOutputTargetSequence(std::vector<protocol::TimedOutputTargetPtr> sequence) override {
    std::lock_guard lock(mutex);
    // The error is returned before recording, so a refused sequence never appears in sequences.
    if (sequenceError) return *sequenceError;
    sequences.push_back(std::move(sequence));
    return OkStatus();
  }
  std::optional<Error> SynchronisationError() override { return std::nullopt; }
  bool Synchronized() override { return true; }
  bool Synchronizing() override { return false; }
  // Each call makes a new watcher on the same observable. No member of this class calls Updated on
  // it.
  std::shared_ptr<observer::Watcher> Watch() override { return observable_->Watch(0, "hardwareBoard"); }

 private:
  const std::string path_;
  const std::shared_ptr<observer::Observable> observable_ = observer::NewObservable();
};

// The firmware versions a flash check looks at.
inline protocol::HandshakePtr MakeHandshake(const std::string& firmware, const std::string& expected,
                                            const std::string& serial = "SN1") {
  protocol::HandshakeFields fields;
  fields.firmwareVersion = firmware;
  fields.expectedFirmwareVersion = expected;
  fields.serialNumber = serial;
  return protocol::NewHandshake(std::move(fields));
}

// target_ and cutoff_ are guarded by mutex_ because tests change them while the manager reads
// them. Targets set through Drive and SetCutoffTarget bypass the call counter and the sink.
class Output final : public core::Output {
 public:
  Output(OutputID id, std::shared_ptr<ChangeSink> sink) : id_(std::move(id)), sink_(std::move(sink)) {}

  std::optional<Error> refuse;  // set before the test runs
  // Counts every SetOutputTarget call, including refused ones.
  std::atomic<int> targetCalls{0};

  // Sets the target with rate limit 0 without counting a call or notifying the sink. This lets a
  // test set up an output or drive it again behind the manager's back.
  void Drive(bool active, float value) {
    std::lock_guard lock(mutex_);
    target_ = protocol::NewOutputTarget(id_.OutputID, active, value, 0);
  }
  void SetCutoffTarget(bool active, float value) {
    std::lock_guard lock(mutex_);
    cutoff_ = protocol::NewOutputTarget(id_.OutputID, active, value, 0);
  }

  OutputID ID() const override { return id_; }
  protocol::OutputDefinitionPtr Definition() const override { return nullptr; }
  protocol::OutputType Type() const override { return {}; }
  InputPtr LinkedInput() const override { return nullptr; }
  protocol::OutputProtocolType Protocol() const override { return {}; }
  protocol::OutputTargetPtr Target() const override {
    std::lock_guard lock(mutex_);
    return target_;
  }
  protocol::OutputTargetPtr Cutoff() const override {
    std::lock_guard lock(mutex_);
    return cutoff_;
  }
  float UserMin() const override { return 0; }
  float UserMax() const override { return 0; }
  std::string Alias() const override { return ""; }
  bool IsClosed() const override { return false; }
  // Reads target and cutoff target under one lock, so the pair passed to DrivenAwayFromCutoff is
  // consistent.
  bool Activated() const override {
    std::lock_guard lock(mutex_);
    return DrivenAwayFromCutoff(target_, cutoff_);
  }
  Status SetOutputTarget(bool active, float value, float rateLimit) override {
    // Counted before the refusal check, so a refused call still raises targetCalls while the
    // target stays unchanged.
    ++targetCalls;
    if (refuse) return *refuse;
    {
      std::lock_guard lock(mutex_);
      target_ = protocol::NewOutputTarget(id_.OutputID, active, value, rateLimit);
    }
    // Called after mutex_ is released; a null sink, allowed by the constructor, skips it.
    if (sink_) sink_->ClearActionSequenceRequested();
    return OkStatus();
  }
  // Ignores its arguments; the cutoff target changes only through SetCutoffTarget.
  Status SetCutoff(bool, float, float) override { return OkStatus(); }
  Status SetUserRange(float, float) override { return OkStatus(); }
  Status SetOutputProtocol(protocol::OutputProtocolType) override { return OkStatus(); }
  Status SetAlias(const std::string&) override { return OkStatus(); }
  std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) override {
    return observable_->Watch(maxRate, alias);
  }
  ::benchmark::Output SnapshotRecord() const override { return {}; }

 private:
  const OutputID id_;
  const std::shared_ptr<ChangeSink> sink_;
  const std::shared_ptr<observer::Observable> observable_ = observer::NewObservable();
  mutable std::mutex mutex_;
  protocol::OutputTargetPtr target_;
  protocol::OutputTargetPtr cutoff_;
};

// UserSignal falls back to the raw signal when no user signal is given. Tare support comes from
// the constructor flag.
class Input final : public core::Input {
 public:
  Input(resources::InputID id, std::shared_ptr<signal::Signal> raw, std::shared_ptr<signal::Signal> user,
        bool tare = false)
      : id_(std::move(id)), raw_(std::move(raw)), user_(user ? std::move(user) : raw_), tare_(tare) {}

  // Tares finish when the test says so.
  std::mutex mutex;
  std::vector<std::function<void(Status)>> pendingTares;
  std::atomic<int> tareCalls{0};

  resources::InputID ID() const override { return id_; }
  protocol::InputDefinitionPtr Definition() const override { return nullptr; }
  resources::InputType Type() const override { return resources::InputType::ForceFZ; }
  InputCapabilities Capabilities() const override {
    InputCapabilities c;
    c.tare = tare_;
    return c;
  }
  std::shared_ptr<signal::Signal> UserSignal() const override { return user_; }
  std::shared_ptr<signal::Signal> RawSignal() const override { return raw_; }
  float TareOffset() const override { return 0; }
  bool Reversed() const override { return false; }
  int32_t Divider() const override { return 1; }
  std::string Alias() const override { return ""; }
  bool Enabled() const override { return true; }
  bool IsClosed() const override { return false; }
  Status SetEnabled(bool) override { return OkStatus(); }
  Status SetReversed(bool) override { return OkStatus(); }
  Status SetIntegerDivider(int32_t) override { return OkStatus(); }
  Status SetAlias(const std::string&) override { return OkStatus(); }
  Status SetUserMin(float) override { return OkStatus(); }
  Status SetUserMax(float) override { return OkStatus(); }
  Status SetHasUserMin(bool) override { return OkStatus(); }
  Status SetHasUserMax(bool) override { return OkStatus(); }
  // Counts the call and queues the callback; a tare never finishes until FinishTares runs.
  void Tare(std::function<void(Status)> done) override {
    ++tareCalls;
    std::lock_guard lock(mutex);
    pendingTares.push_back(std::move(done));
  }
  // Finishes every tare started so far with `result`; how many there were.
  std::size_t FinishTares(const Status& result) {
    // Callbacks are swapped out under the lock and run after it is released. A callback that
    // starts a new tare then neither blocks on mutex nor runs in this batch.
    std::vector<std::function<void(Status)>> done;
    {
      std::lock_guard lock(mutex);
      done.swap(pendingTares);
    }
    for (auto& d : done) d(result);
    return done.size();
  }
  std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) override {
    return observable_->Watch(maxRate, alias);
  }
  ::benchmark::Input SnapshotRecord() const override { return {}; }

 private:
  const resources::InputID id_;
  const std::shared_ptr<signal::Signal> raw_;
  const std::shared_ptr<signal::Signal> user_;
  const bool tare_;
  const std::shared_ptr<observer::Observable> observable_ = observer::NewObservable();
};

// Readiness, inputs and outputs sit under mutex_ so tests can add and toggle while the manager
// reads. Notifications go out after the lock is released.
class CoreBoard final : public core::Board {
 public:
  CoreBoard(std::shared_ptr<HardwareBoard> hardware, bool ready) : hardware_(std::move(hardware)), ready_(ready) {}

  std::atomic<int> sequenceClears{0};
  std::optional<Error> clearError;  // set before the test runs

  void SetReady(bool ready) {
    {
      std::lock_guard lock(mutex_);
      ready_ = ready;
    }
    observable_->Updated();
  }
  void Add(std::shared_ptr<fakes::Input> input) {
    {
      std::lock_guard lock(mutex_);
      inputs_.push_back(std::move(input));
    }
    observable_->Updated();
  }
  void Add(std::shared_ptr<fakes::Output> output) {
    {
      std::lock_guard lock(mutex_);
      outputs_.push_back(std::move(output));
    }
    observable_->Updated();
  }

  hardware::BoardPtr Hardware() const override { return hardware_; }
  std::string Path() const override { return hardware_->Path(); }
  bool Ready() const override {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  std::vector<InputPtr> Inputs() const override {
    std::lock_guard lock(mutex_);
    // Returns copies converted to the base pointer types, so callers never hold the lock while
    // iterating.
    return {inputs_.begin(), inputs_.end()};
  }
  std::vector<OutputPtr> Outputs() const override {
    std::lock_guard lock(mutex_);
    return {outputs_.begin(), outputs_.end()};
  }
  InputPtr Input(protocol::InputID number) const override {
    std::lock_guard lock(mutex_);
    for (const auto& i : inputs_) {
      if (i->ID().InputID == number) return i;
    }
    return nullptr;
  }
  OutputPtr Output(protocol::OutputID number) const override {
    std::lock_guard lock(mutex_);
    for (const auto& o : outputs_) {
      if (o->ID().OutputID == number) return o;
    }
    return nullptr;
  }
  // Empty while not ready, whatever the outputs say. Holds the board lock while each output takes
  // its own lock, so the order is always board, then output.
  std::vector<OutputPtr> ActivatedOutputs() const override {
    std::lock_guard lock(mutex_);
    std::vector<OutputPtr> activated;
    if (!ready_) return activated;
    for (const auto& o : outputs_) {
      if (o->Activated()) activated.push_back(o);
    }
    return activated;
  }
  Status ClearOutputTargetSequence() override {
    // Counted before the error check, so a refused clear is counted too.
    ++sequenceClears;
    if (clearError) return *clearError;
    return OkStatus();
  }
  std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) override {
    return observable_->Watch(maxRate, alias);
  }

 private:
  const std::shared_ptr<HardwareBoard> hardware_;
  const std::shared_ptr<observer::Observable> observable_ = observer::NewObservable();
  mutable std::mutex mutex_;
  bool ready_;
  std::vector<std::shared_ptr<fakes::Input>> inputs_;
  std::vector<std::shared_ptr<fakes::Output>> outputs_;
};

// Tests add boards with AddAndAnnounce and may set createExternal before use; sample writes are
// recorded.
class HardwareService final : public hardware::Service {
 public:
  std::shared_ptr<Channel<hardware::BoardPtr>> created = std::make_shared<Channel<hardware::BoardPtr>>();
  std::mutex mutex;
  std::vector<hardware::BoardPtr> boards;
  std::function<Result<hardware::BoardPtr>()> createExternal;
  std::vector<std::pair<resources::InputID, float>> externalSamples;

  // Lists the board and announces it, as the hardware service does.
  void AddAndAnnounce(const hardware::BoardPtr& board) {
    {
      std::lock_guard lock(mutex);
      // The board is listed before it is sent on created, so a receiver that reacts by calling
      // Boards already finds it.
      boards.push_back(board);
    }
    created->SendFor(board, std::chrono::seconds(1));
  }

  Receiver<hardware::BoardPtr> BoardCreated() override { return Receiver<hardware::BoardPtr>(created); }
  std::vector<hardware::BoardPtr> Boards() override {
    std::lock_guard lock(mutex);
    return boards;
  }
  void ConnectSimulated() override {}
  Result<hardware::BoardPtr> CreateExternalBoard(std::vector<protocol::InputDefinitionPtr>,
                                                 std::vector<protocol::OutputDefinitionPtr>, const std::string&,
                                                 const std::string&, const std::string&) override {
    // Without createExternal, external board creation always fails.
    if (!createExternal) return Error("no external boards here");
    return createExternal();
  }
  Status Disconnect(const std::string&) override { return OkStatus(); }
  Status Identify(const std::string&) override { return OkStatus(); }
  Status Reset(const std::string&) override { return OkStatus(); }
  Status SyncTimestamps() override { return OkStatus(); }
  Status WriteExternalSample(const resources::InputID& id, resources::TimePoint, bool, float value) override {
    std::lock_guard lock(mutex);
    // Keeps only the input id and value; the time point and flag are dropped.
    externalSamples.emplace_back(id, value);
    return OkStatus();
  }
};

// Records each requested sample sequence unless refuse is set, counts sequence clears, and makes
// Clear notify watchers from Cleared.
class Recorder final : public recording::Recorder {
 public:
  std::mutex mutex;
  std::vector<std::vector<resources::TimePoint>> sampleSequences;
  int sequenceClears = 0;
  std::optional<Error> refuse;  // set before the test runs

  std::string Title() const override { return ""; }
  Status SetTitle(const std::string&) override { return OkStatus(); }
  int ManualSamplesCount() const override { return 0; }
  bool IsContinuouslyRecording() const override { return false; }
  std::shared_ptr<const recording::Segment> Segment() const override { return nullptr; }
  std::vector<std::shared_ptr<const recording::Segment>> ContinuousSegments() const override { return {}; }
  bool Empty() const override { return true; }
  Status TakeSample() override { return OkStatus(); }
  Status TakeSamplesSequence(const std::vector<resources::TimePoint>& times) override {
    std::lock_guard lock(mutex);
    if (refuse) return *refuse;
    sampleSequences.push_back(times);
    return OkStatus();
  }
  void ClearSamplesSequence() override {
    std::lock_guard lock(mutex);
    ++sequenceClears;
  }
  Status SetContinuousRecording(bool) override { return OkStatus(); }
  Result<std::string> Commit() override { return std::string(); }
  Status Clear() override {
    // Only Clear notifies cleared_, so a watcher fires only after an explicit Clear.
    cleared_->Updated();
    return OkStatus();
  }
  std::shared_ptr<observer::Watcher> Cleared() override { return cleared_->Watch(0, "cleared"); }

 private:
  const std::shared_ptr<observer::Observable> cleared_ = observer::NewObservable();
};

// Only the version varies; every other member returns a fixed value.
class StoredTest final : public recording::StoredTest {
 public:
  explicit StoredTest(int32_t version) : version_(version) {}
  std::string Uuid() const override { return "0f8fad5b-d9cb-469f-a165-70867728950e"; }
  std::string Path() const override { return ""; }
  std::string Title() const override { return ""; }
  Status SetTitle(const std::string&) override { return OkStatus(); }
  int32_t Version() const override { return version_; }
  ::benchmark::System Snapshot() const override { return {}; }
  resources::TimePoint StartTime() const override { return {}; }
  resources::TimePoint EndTime() const override { return {}; }
  int ManualSamplesCount() const override { return 0; }
  Result<std::vector<resources::SampleGroup>> LoadManualSamples() const override {
    return std::vector<resources::SampleGroup>{};
  }
  std::vector<std::shared_ptr<const recording::Segment>> ContinuousSegments() const override { return {}; }

 private:
  const int32_t version_;
};

class TestService final : public recording::Service {
 public:
  std::shared_ptr<fakes::Recorder> recorder = std::make_shared<fakes::Recorder>();
  std::shared_ptr<recording::System> system = recording::NewSystem();
  // Read by Test without locking, so it must be filled before the manager runs.
  std::map<std::string, std::shared_ptr<recording::StoredTest>> tests;  // set before the test runs
  std::shared_ptr<Channel<Error>> errors = std::make_shared<Channel<Error>>(8);
  std::mutex mutex;
  std::vector<resources::FilteredSample> written;

  std::vector<std::shared_ptr<recording::StoredTest>> ListBenchmarks() const override { return {}; }
  Result<std::shared_ptr<recording::StoredTest>> Test(const std::string& uuid) const override {
    auto it = tests.find(uuid);
    // Unknown ids fail with a message that includes the id asked for.
    if (it == tests.end()) return Error("unable to find requested benchmark with uuid: " + uuid);
    return it->second;
  }
  Status DeleteBenchmark(const std::string&) override { return OkStatus(); }
  Result<recording::ManualBenchmarkData> LoadManualBenchmarkData(const std::string&, int, const std::string&) override {
    recording::ManualBenchmarkData data;
    // Fixed data is returned whatever the arguments.
    data.totalCount = 3;
    return data;
  }
  Result<recording::ContinuousBenchmarkData> LoadContinuousBenchmarkData(const std::string&, int,
                                                                         std::chrono::nanoseconds, int,
                                                                         const std::string&, float) override {
    recording::ContinuousBenchmarkData data;
    data.progress = 40;
    return data;
  }
  Status WriteSamples(const std::vector<resources::FilteredSample>& samples) override {
    std::lock_guard lock(mutex);
    // Appends every batch under mutex, keeping all samples written so far in order.
    written.insert(written.end(), samples.begin(), samples.end());
    return OkStatus();
  }
  std::shared_ptr<recording::Recorder> Recorder() override { return recorder; }
  std::shared_ptr<observer::Watcher> Watch() override { return builder_->Watch(10, "builder"); }
  std::shared_ptr<recording::System> System() override { return system; }
  Receiver<Error> AsyncErrors() override { return Receiver<Error>(errors); }

 private:
  const std::shared_ptr<observer::Observable> builder_ = observer::NewObservable();
};

// Accepts every request, lists no transformations and never notifies its watchers.
class Transformations final : public TransformationsManager {
 public:
  void InputCreated(const resources::InputID&, resources::SignalID) override {}
  std::vector<Transformation> ListInputTransformations(bool) override { return {}; }
  Status SetInputTransformations(const std::vector<config::Transformation>&, bool) override { return OkStatus(); }
  Status LoadZelkorTransformation(const std::string&) override { return OkStatus(); }
  std::shared_ptr<observer::Watcher> WatchTransformations() override {
    return observable_->Watch(10, "transformationsObserver");
  }

 private:
  const std::shared_ptr<observer::Observable> observable_ = observer::NewObservable();
};

}  // namespace thraxel::core::fakes
