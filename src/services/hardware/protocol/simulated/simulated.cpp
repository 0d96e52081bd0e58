/*
 * Implements a board protocol with no hardware. Initialize builds the handshake and four
 * SimulatedOutputs, then starts two timers on the shared scheduler. One is a sampling pass that,
 * under mutex_, produces every due sample set at multiples of dt_, applies due timed targets and
 * writes samples to the registered sinks. The other is a following pass that steps each output
 * towards its target. A generation counter makes passes of an ended connection return at once.
 * Close and the destructor move the timers out under the lock and cancel them after releasing it.
 * Setters change state under the lock and notify outputs only afterwards.
 */
#include "services/hardware/protocol/simulated/simulated.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "resources/channel.h"
#include "resources/duration_format.h"
#include "resources/log.h"
#include "resources/monitored_mutex.h"
#include "resources/scheduler.h"
#include "services/hardware/protocol/simulated/model.h"
#include "services/hardware/protocol/simulated/output.h"

namespace thraxel::simulated {
namespace {

using namespace std::chrono_literals;
using protocol::InputID;
using protocol::OutputID;
using resources::TimePoint;

// A sampling pass runs this long after the set it is for is due.
constexpr auto kSamplingMargin = 1us;
// Matches the 0.05 s step SimulatedOutput::Follow allows per call.
constexpr auto kFollowingPass = 50ms;
// Minimum gap between consecutive timed targets queued for one output.
constexpr auto kMinSequenceSpacing = 1ms;
// Outputs are numbered 1 to kOutputs; output k reports its value on input kSensorInputs + k, so 8
// to 11.
constexpr int kOutputs = 4;
constexpr int kSensorInputs = 7;

const char* const kSyncNotSupported = "sync not supported on simulated board";

// 10 random characters from a-z, A-Z and 0-9.
std::string NewSerialNumber() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  // sizeof counts the terminating null, so the upper bound sizeof - 2 is the index of the last
  // real character.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string serial(10, ' ');
  // The generator is shared by every board, so drawing from it is serialised.
  std::lock_guard lock(mutex);
  for (char& c : serial) c = kAlphabet[pick(rng)];
  return serial;
}

protocol::HandshakePtr NewHandshake(std::vector<protocol::InputDefinitionPtr> inputs,
                                    std::vector<protocol::OutputDefinitionPtr> outputs) {
  // Called by both Close and Initialize, so each of them gives the board a new serial number.
  return protocol::NewHandshake({.displayName = "Simulated hardware",
                                 .expectedFirmwareVersion = "SIM_V0.0",
                                 .firmwareVersion = "SIM_V0.0",
                                 .modelNumber = "Sim2000",
                                 .serialNumber = NewSerialNumber(),
                                 .inputs = std::move(inputs),
                                 .outputs = std::move(outputs),
                                 .inputGroups = {}});
}

std::vector<protocol::BoardParameter> InitialParameters() { return {{1, 0x1234}, {2, 0x5678}, {3, 0x9ABC}}; }

TimePoint WallClockNow() {
  // Sample times and sequence timestamps are compared on this nanosecond wall clock, and
  // NoiseFactor seeds from its count.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

class SimulatedProtocol final : public protocol::Protocol {
 public:
  // The board starts closed: hs_ stays null and no timers run until Close or Initialize.
  SimulatedProtocol(std::string path, std::chrono::nanoseconds dt, Delays delays)
      : path_(std::move(path)),
        errors_(std::make_shared<Channel<Error>>(0)),
        dt_(dt),
        delays_(delays),
        observer_(observer::NewObservable()),
        parameters_(InitialParameters()) {}

  // Clearing connected_ makes a pass already waiting for mutex_ return at once. The timers are
  // destroyed outside the lock because their destructors wait for a running pass, and that pass
  // takes mutex_.
  ~SimulatedProtocol() override {
    Timer sampling;
    Timer following;
    {
      MonitoredLock guard(mutex_);
      connected_ = false;
      sampling = std::move(sampling_);
      following = std::move(following_);
    }
    // The timers' destructors cancel the passes and wait for a running one.
  }

  Status ClearBoardParameters() override {
    // The pretended delay is taken before locking, so it does not hold up other calls.
    std::this_thread::sleep_for(delays_.parameters);
    MonitoredLock guard(mutex_);
    // Entries keep their IDs and only their data becomes 0.
    for (auto& p : parameters_) p = protocol::BoardParameter(p.ParameterID(), 0);
    return OkStatus();
  }

  Status ClearOutputTargetSequence() override {
    MonitoredLock guard(mutex_);
    sequence_.clear();
    return OkStatus();
  }

  void Close() override {
    LOG("Closing simulated board: {}", path_);
    Timer sampling;
    Timer following;
    {
      MonitoredLock guard(mutex_);
      if (connected_) {
        connected_ = false;
        // The generation only moves on a real disconnect; an already closed board keeps its
        // number.
        ++generation_;
      }
      sampling = std::move(sampling_);
      following = std::move(following_);
      // An empty handshake, with no inputs or outputs, replaces the connected one.
      hs_ = NewHandshake({}, {});
      outputs_.clear();
      sequence_.clear();
    }
    // Cancelled outside the lock for the same reason as in the destructor.
    sampling.Cancel();
    following.Cancel();
    observer_->Updated();
  }

  bool DataStreaming() override { return true; }

  Receiver<Error> Errors() override { return Receiver<Error>(errors_); }

  std::vector<int> FaultCodes() override { return {}; }

  Status FlashFirmware(std::optional<std::vector<uint8_t>> image) override {
    if (image) {
      LOG("Simulated firmware flash with custom firmware data (5 seconds)");
    } else {
      LOG("Simulated firmware flash with protocol firmware (5 seconds)");
    }
    // The image, custom or not, is never used; flashing just closes the board and waits.
    Close();
    std::this_thread::sleep_for(delays_.flashFirmware);
    return OkStatus();
  }

  Result<std::vector<protocol::BoardParameter>> GetBoardParameters() override {
    std::this_thread::sleep_for(delays_.parameters);
    MonitoredLock guard(mutex_);
    return parameters_;
  }

  protocol::HandshakePtr Handshake() override {
    MonitoredLock guard(mutex_);
    return hs_;
  }

  Status Identify() override { return OkStatus(); }

  Status Initialize() override {
    LOG("Initializing simulated board: {}", path_);
    std::this_thread::sleep_for(delays_.initialize);

    // The seven sensor inputs; the four output-value inputs are appended by the loop below.
    std::vector<protocol::InputDefinitionPtr> inputs = {
        protocol::NewInputDefinition(InputID(1), protocol::InputType::ForceFZ, -19.6133f, 19.6133f),
        protocol::NewInputDefinition(InputID(2), protocol::InputType::TorqueMZ, -1, 1),
        protocol::NewInputDefinition(InputID(3), protocol::InputType::CurrentHallCurrent, -2, 15),
        protocol::NewInputDefinition(InputID(4), protocol::InputType::VoltageHVInput, 0, 15),
        protocol::NewInputDefinition(InputID(5), protocol::InputType::RotationSpeed, 0, 3141.5928f),
        protocol::NewInputDefinition(InputID(6), protocol::InputType::TemperaturePT100, 243.15f, 373.15f),
        protocol::NewInputDefinition(InputID(7), protocol::InputType::VoltageVin, 5.2f, 6),
    };
    const std::vector<protocol::OutputProtocolDefinitionPtr> protocols = {
        NewOutputProtocol(protocol::OutputProtocolType::StandardPwm50Hz),
        NewOutputProtocol(protocol::OutputProtocolType::StandardPwm400Hz),
        NewOutputProtocol(protocol::OutputProtocolType::Dshot300),
        NewOutputProtocol(protocol::OutputProtocolType::Oneshot125),
    };
    std::vector<protocol::OutputDefinitionPtr> definitions;
    std::map<OutputID, std::shared_ptr<SimulatedOutput>> outputs;
    std::vector<std::shared_ptr<SimulatedOutput>> following;
    for (int k = 1; k <= kOutputs; ++k) {
      const OutputID oid(k);
      const InputID valueInput(kSensorInputs + k);
      // Only output 1 is an ESC, and only output 1 drives the model in ProduceSet.
      const protocol::OutputType type = k == 1 ? protocol::OutputType::ESC : protocol::OutputType::Generic;
      inputs.push_back(protocol::NewInputDefinition(valueInput, protocol::InputType::OutputValueEscSignal, 0, 0));
      definitions.push_back(protocol::NewOutputDefinition(oid, valueInput, type, protocols));
      // Each output starts under PWM 50 Hz with an inactive target of 1000, and its actual value
      // starts at 0.
      auto live = std::make_shared<SimulatedOutput>(oid, valueInput, protocol::OutputProtocolType::StandardPwm50Hz,
                                                    protocol::NewOutputTarget(oid, false, 1000, 0));
      outputs[oid] = live;
      following.push_back(std::move(live));
    }
    std::vector<std::pair<InputID, protocol::InputType>> sampled;
    // Output-value inputs are left out because ProduceSet writes them from the outputs, only when
    // they change.
    for (const auto& input : inputs) {
      if (input->Type() != protocol::InputType::OutputValueEscSignal) sampled.emplace_back(input->ID(), input->Type());
    }

    Timer previousSampling;
    Timer previousFollowing;
    {
      MonitoredLock guard(mutex_);
      // A connection still open is ended first.
      previousSampling = std::move(sampling_);
      previousFollowing = std::move(following_);
      // The new generation makes any pass still scheduled for the old connection return without
      // sampling.
      const uint64_t generation = ++generation_;
      connected_ = true;
      hs_ = NewHandshake(std::move(inputs), std::move(definitions));
      outputs_ = std::move(outputs);
      sequence_.clear();
      sampledInputs_ = std::move(sampled);
      // A zero time lets the first pass start the series at its own current time.
      nextSampleTime_ = TimePoint{};
      globalRotSpeed_ = 0;
      lastOutputVal_.clear();
      vin_ = kInputVoltage;
      ScheduleSamplingLocked(generation);
      // The lambda owns the output list rather than this, so it needs no mutex_. Follow only takes
      // each output's own lock.
      following_ = Scheduler::Shared().Every(kFollowingPass, [following = std::move(following)] {
        for (const auto& o : following) {
          if (o->Follow()) o->Notify();
        }
      });
    }
    // The old timers are cancelled outside the lock, as in Close.
    previousSampling.Cancel();
    previousFollowing.Cancel();
    return OkStatus();
  }

  bool LimitSwitchState() override { return false; }

  std::shared_ptr<protocol::Output> Output(OutputID id) override {
    MonitoredLock guard(mutex_);
    auto it = outputs_.find(id);
    // Returns null for unknown IDs, including every ID once the board is closed.
    if (it == outputs_.end()) return nullptr;
    return it->second;
  }

  std::string Path() override { return path_; }

  Status Reset() override {
    // The board stays closed after a reset until Initialize is called again.
    Close();
    std::this_thread::sleep_for(delays_.reset);
    return OkStatus();
  }

  Status SetBoardParameter(protocol::BoardParameter parameter) override {
    std::this_thread::sleep_for(delays_.parameters);
    MonitoredLock guard(mutex_);
    // Only IDs already in the store can be set; an unknown ID leaves it unchanged.
    for (auto& p : parameters_) {
      if (p.ParameterID() == parameter.ParameterID()) {
        p = parameter;
        return OkStatus();
      }
    }
    return Error("could not find parameter to update");
  }

  void SetInputListener(InputID id, std::shared_ptr<protocol::InputStream> sink) override {
    MonitoredLock guard(mutex_);
    // A null sink unregisters the input.
    if (sink) {
      inputListeners_[id] = std::move(sink);
    } else {
      inputListeners_.erase(id);
    }
  }

  Status SetOutputProtocol(OutputID id, protocol::OutputProtocolType protocolType) override {
    std::shared_ptr<SimulatedOutput> changed;
    {
      MonitoredLock guard(mutex_);
      auto it = outputs_.find(id);
      if (it == outputs_.end()) return Error("could not find output");
      protocol::OutputProtocolDefinitionPtr definition;
      for (const auto& d : hs_->Outputs()) {
        if (d->ID() == id) {
          // FindSupportedProtocol yields nothing when the type is not among the output's four
          // protocols.
          definition = protocol::FindSupportedProtocol(*d, protocolType);
          break;
        }
      }
      if (!definition) return Error("requested output protocol not supported by the output");
      it->second->SetProtocol(protocolType, definition->Default());
      changed = it->second;
      // Every pending timed target of every output is dropped, not only this output's.
      sequence_.clear();
    }
    // Notified after mutex_ is released, so observers can call back into the board.
    changed->Notify();
    LOG("Simulated output {} now using protocol {}", id, protocolType);
    return OkStatus();
  }

  Status SetOutputTarget(protocol::OutputTargetPtr target) override {
    std::shared_ptr<SimulatedOutput> changed;
    {
      MonitoredLock guard(mutex_);
      // The queue is cleared before the checks, so even a failing call drops all pending timed
      // targets.
      sequence_.clear();
      if (!target) return Error("could not find output");
      auto it = outputs_.find(target->OutputID());
      if (it == outputs_.end()) return Error("could not find output");
      it->second->SetTarget(std::move(target));
      changed = it->second;
    }
    changed->Notify();
    return OkStatus();
  }

  Status SetOutputTargetSequence(std::vector<protocol::TimedOutputTargetPtr> sequence) override {
    MonitoredLock guard(mutex_);
    const TimePoint now = WallClockNow();
    for (auto& entry : sequence) {
      // Entries must lie at or after the current wall-clock time.
      if (entry && entry->Timestamp() < now) return Error("sequence must be for targets in the future only");
      const protocol::OutputTargetPtr target = entry ? entry->Target() : nullptr;
      auto it = target ? outputs_.find(target->OutputID()) : outputs_.end();
      if (it == outputs_.end()) return Error("sequence contains an output that does not exist");
      const protocol::OutputTargetPtr currentTarget = it->second->Target();
      // Only outputs whose current target is active may be sequenced.
      if (!currentTarget || !currentTarget->Active()) return Error("sequence must target outputs previously activated");
      auto& pending = sequence_[it->first];
      // Entries appended earlier in this call count as pending, so this also enforces order within
      // the new sequence. Example: a previous entry at T rejects one at T + 0.5 ms or at any time
      // before T.
      if (!pending.empty() && entry->Timestamp() - pending.back()->Timestamp() < kMinSequenceSpacing) {
        return Error("cannot append sequence as timestamps would not be ordered with previous sequence");
      }
      pending.push_back(std::move(entry));
    }
    return OkStatus();
  }

  void SyncAllDone() override { LOG("{}: {}", path_, kSyncNotSupported); }

  Status SyncClear() override { return Error(kSyncNotSupported); }

  bool SyncNeeded() override {
    LOG("{}: {}", path_, kSyncNotSupported);
    return false;
  }

  // The channel holds one slot, so the error is already waiting when the receiver is returned.
  Receiver<Status> SyncSetTime(bool /*master*/, TimePoint /*time*/) override {
    auto result = std::make_shared<Channel<Status>>(1);
    result->TrySend(Error(kSyncNotSupported));
    return Receiver<Status>(result);
  }

  bool SyncSupported() override { return false; }

  // Observers of the board are told when it closes.
  std::shared_ptr<observer::Watcher> Watch() override { return observer_->Watch(10, "simulated_protocol"); }

 private:
  // Queues the next sampling pass for the moment the next sample set is due
  // (timed targets take effect with the sample sets, so nothing else is due
  // in between); the first pass runs at once. Requires mutex_; replaces the
  // pass that calls it.
  void ScheduleSamplingLocked(uint64_t generation) {
    Scheduler::Clock::duration delay{0};
    // Zero only before the first pass of a connection, which therefore runs at once.
    if (nextSampleTime_ != TimePoint{}) {
      // A set is due once the clock has passed its time. Never more than one
      // period away: a wall clock set back is seen at the next pass.
      delay = std::clamp(
          std::chrono::duration_cast<Scheduler::Clock::duration>(nextSampleTime_ - WallClockNow()) + kSamplingMargin,
          Scheduler::Clock::duration{0}, std::chrono::duration_cast<Scheduler::Clock::duration>(dt_));
    }
    // Capturing this depends on Close and the destructor cancelling this timer before the object
    // goes away.
    sampling_ = Scheduler::Shared().After(delay, [this, generation] { SamplePass(generation); });
  }

  // One sampling pass: produces every sample set that is due, and queues the
  // next pass.
  void SamplePass(uint64_t generation) {
    std::vector<std::shared_ptr<SimulatedOutput>> changed;
    {
      MonitoredLock guard(mutex_);
      // A pass of a closed board or of an older connection stops here and schedules nothing.
      if (!connected_ || generation != generation_) return;
      const TimePoint now = WallClockNow();
      if (nextSampleTime_ == TimePoint{}) nextSampleTime_ = now;
      // The comparison is strict, so a set at time T is produced only once the clock has passed T.
      // A late pass catches up: with dt 1 ms and a pass about 3.5 ms late, it produces several
      // sets in a row.
      while (now > nextSampleTime_) {
        ProduceSet(nextSampleTime_, changed);
        nextSampleTime_ += dt_;
      }
      ScheduleSamplingLocked(generation);
    }
    // The same output can change in several sets of one pass, so duplicates are removed before
    // notifying once each.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (const auto& o : changed) o->Notify();
  }

  // One sample set at time t, with the lock held. Outputs whose target changed
  // are added to `changed`, to be notified once the lock is released.
  void ProduceSet(TimePoint t, std::vector<std::shared_ptr<SimulatedOutput>>& changed) {
    // The rotation speed stored by the previous set. Thrust, torque, current, voltage and the
    // noise therefore lag the rotation-speed input by one set.
    const float w = globalRotSpeed_;
    const float noise = NoiseFactor(t, w);

    // Only output 1's actual value and protocol drive the model; with no output 1 the throttle
    // stays 0.
    float throttle = 0;
    protocol::OutputProtocolType outputProtocol = protocol::OutputProtocolType::Unknown;
    for (const auto& [oid, o] : outputs_) {
      if (auto pending = sequence_.find(oid); pending != sequence_.end()) {
        protocol::TimedOutputTargetPtr due;
        auto& entries = pending->second;
        // All entries due by t are popped but only the latest is applied. Example: entries at t -
        // 2 ms and t - 1 ms leave only the second as the new target.
        while (!entries.empty() && entries.front()->Timestamp() <= t) {
          due = std::move(entries.front());
          entries.pop_front();
        }
        // Safe to erase here because the loop iterates outputs_, not sequence_.
        if (entries.empty()) sequence_.erase(pending);
        if (due) {
          o->SetTarget(due->Target());
          changed.push_back(o);
        }
      }
      const SimulatedOutput::Snapshot state = o->Read();
      if (oid == OutputID(1)) {
        throttle = state.value;
        outputProtocol = state.protocolType;
      }
      // A never-written output reads as 0, so an output whose value stays at 0 is never reported.
      float& last = lastOutputVal_[oid];
      if (state.value != last) {
        Write(o->InputId(), t, state.active, state.value);
        last = state.value;
      }
    }

    for (const auto& [id, type] : sampledInputs_) {
      float value = 0;
      switch (type) {
        case protocol::InputType::ForceFZ:
          value = Thrust(w) * noise;
          break;
        case protocol::InputType::TorqueMZ:
          value = Torque(w) * noise;
          break;
        case protocol::InputType::CurrentHallCurrent:
          value = Current(w) * noise;
          break;
        case protocol::InputType::VoltageHVInput:
          value = Voltage(w) * noise;
          break;
        case protocol::InputType::RotationSpeed: {
          // Example: PWM 50 Hz value 1500 gives throttle 0.5 and 1090.575 rad/s before noise.
          // Storing it here feeds the next set's w.
          const float rotation = RotationSpeed(CalcThrottlePercent(outputProtocol, throttle));
          globalRotSpeed_ = rotation;
          value = rotation * noise;
          break;
        }
        case protocol::InputType::TemperaturePT100:
          value = kTemperature * noise;
          break;
        case protocol::InputType::VoltageVin:
          // The input voltage is written without noise.
          value = vin_;
          break;
        default:
          // Unknown types write nothing.
          continue;
      }
      Write(id, t, true, value);
    }
  }

  void Write(InputID id, TimePoint t, bool active, float value) {
    auto it = inputListeners_.find(id);
    // Samples for inputs without a registered sink are dropped.
    if (it != inputListeners_.end()) it->second->Write(t, active, value);
  }

  const std::string path_;
  // Run-time errors; see the header on why nothing is sent.
  const std::shared_ptr<Channel<Error>> errors_;
  const std::chrono::nanoseconds dt_;
  const Delays delays_;
  // Notified when the board is closed.
  const std::shared_ptr<observer::Observable> observer_;

  MonitoredMutex mutex_;
  // Guarded by mutex_.
  bool connected_ = false;
  // Counts connections, so that a pass of an ended connection does nothing.
  uint64_t generation_ = 0;
  // Both timers are replaced by Initialize and moved out by Close and the destructor.
  Timer sampling_;
  Timer following_;
  std::unordered_map<InputID, std::shared_ptr<protocol::InputStream>> inputListeners_;
  protocol::HandshakePtr hs_;
  std::map<OutputID, std::shared_ptr<SimulatedOutput>> outputs_;
  std::vector<protocol::BoardParameter> parameters_;
  // Per output, pending timed targets in timestamp order, at least kMinSequenceSpacing apart.
  std::map<OutputID, std::deque<protocol::TimedOutputTargetPtr>> sequence_;

  // The sampling task's state, reset by Initialize; guarded by mutex_.
  TimePoint nextSampleTime_{};
  std::vector<std::pair<InputID, protocol::InputType>> sampledInputs_;
  // Set only by the rotation-speed case of ProduceSet.
  float globalRotSpeed_ = 0;
  // The last actual value written for each output, so unchanged values are not repeated.
  std::map<OutputID, float> lastOutputVal_;
  float vin_ = kInputVoltage;
};

}  // namespace

Result<std::shared_ptr<protocol::Protocol>> NewSimulatedProtocol(const std::string& fakePath, float sampleRateHz) {
  return NewSimulatedProtocol(fakePath, sampleRateHz, Delays{});
}

Result<std::shared_ptr<protocol::Protocol>> NewSimulatedProtocol(const std::string& fakePath, float sampleRateHz,
                                                                 Delays delays) {
  // The negated comparison also rejects NaN.
  if (!(sampleRateHz >= 1)) return Error("simulated hardware has a minimum sample rate of 1 Hz");
  if (sampleRateHz > 1000) return Error("simulated hardware has a maximum sample rate of 1000 Hz");
  const float periodNs = 1e9f / sampleRateHz;
  // Example: 1000 Hz gives 1,000,000 ns; fractions of a nanosecond are truncated.
  const std::chrono::nanoseconds dt(static_cast<int64_t>(periodNs));
  LOG("Simulated hardware sample period: {}", FormatDuration(dt));
  // The board is returned closed; Initialize must run before it samples.
  return std::shared_ptr<protocol::Protocol>(std::make_shared<SimulatedProtocol>(fakePath, dt, delays));
}

}  // namespace thraxel::simulated
