/*
 * Runs an external board entirely in memory. The client's samples go through WriteSample to the
 * sinks registered per input, and the Core's targets are stored on live simulated outputs that the
 * client reads. Timed sequences are checked and appended to one deque per output in sequence_.
 * ScheduleSequenceLocked then queues a single pass on the shared scheduler, and each SequencePass
 * applies the due 10 ms ticks through Tick and queues the next pass. mutex_ guards all mutable
 * state, and output and board watchers are notified only after it is released. The generation_ and
 * pass_ numbers make a stale pass return without effect after a Close, an Initialize or a
 * rescheduling.
 */
#include "services/hardware/protocol/external/external.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "resources/channel.h"
#include "resources/log.h"
#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"
#include "resources/scheduler.h"
#include "services/hardware/protocol/simulated/output.h"

namespace thraxel::external {

// An external output is a simulated board's output whose actual value is never
// followed: the client reports the value through the output's value input.
using simulated::SimulatedOutput;

namespace {

using namespace std::chrono_literals;
using protocol::InputID;
using protocol::OutputID;
using resources::TimePoint;

// A pass runs this long after the tick it is for.
constexpr auto kPassMargin = 1us;
// Width of the grid on which timed targets are applied; nextTick_ only ever moves by whole
// multiples of it.
constexpr auto kTick = 10ms;
// Smallest gap allowed between two consecutive pending entries of one output, checked against that
// output's last pending entry when appending.
constexpr auto kMinSequenceSpacing = 1ms;

const char* const kSyncNotSupported = "sync not supported on external board";
const char* const kDefaultDisplayName = "External hardware";
const char* const kDefaultModelNumber = "External";
const char* const kFirmwareVersion = "EXT_V0.0";

// 4 random characters from a-z, A-Z and 0-9.
std::string NewSerialNumber() {
  // sizeof counts the terminating null, so the last usable index is sizeof - 2, which is 61 for
  // these 62 characters.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Every caller shares one generator, and concurrent calls on a standard engine are a data race,
  // so each draw is serialised by this mutex.
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string serial(4, ' ');
  std::lock_guard lock(mutex);
  for (char& c : serial) c = kAlphabet[pick(rng)];
  return serial;
}

// Has no inputs and no outputs, and draws a fresh serial on every call, so each Close gives the
// board a new serial number.
protocol::HandshakeFields DefaultHandshake() {
  return {.displayName = kDefaultDisplayName,
          .expectedFirmwareVersion = kFirmwareVersion,
          .firmwareVersion = kFirmwareVersion,
          .modelNumber = kDefaultModelNumber,
          .serialNumber = NewSerialNumber(),
          .inputs = {},
          .outputs = {},
          .inputGroups = {}};
}

// The store's fixed entries; SetBoardParameter can only change these IDs and never adds new ones.
std::vector<protocol::BoardParameter> InitialParameters() { return {{1, 0x1234}, {2, 0x5678}, {3, 0x9ABC}}; }

// Sequence timestamps are compared against this wall clock, cast to the nanosecond TimePoint they
// use.
TimePoint WallClockNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

class ExternalProtocol final : public ExternalHardware {
 public:
  // The board starts closed (connected_ false) and serves timed sequences only after Initialize.
  ExternalProtocol(std::string path, protocol::HandshakePtr hs,
                   std::map<OutputID, std::shared_ptr<SimulatedOutput>> outputs, Delays delays)
      : path_(std::move(path)),
        errors_(std::make_shared<Channel<Error>>(0)),
        delays_(delays),
        observer_(observer::NewObservable()),
        hs_(std::move(hs)),
        outputs_(std::move(outputs)),
        parameters_(InitialParameters()) {}

  // The timer is moved out under the lock and destroyed after it, because its destructor waits for
  // a running pass, and that pass blocks on mutex_.
  ~ExternalProtocol() override {
    Timer sequence;
    {
      MonitoredLock guard(mutex_);
      connected_ = false;
      sequence = std::move(sequenceTask_);
    }
    // The timer's destructor cancels the pass and waits for a running one.
  }

  // Only the registration counts: an input the handshake defines but with no sink registered also
  // gets "invalid input ID".
  Status WriteSample(InputID input, TimePoint time, bool active, float value) override {
    MonitoredLock guard(mutex_);
    auto it = inputListeners_.find(input);
    if (it == inputListeners_.end()) return Error("invalid input ID");
    it->second->Write(time, active, value);
    return OkStatus();
  }

  // Sleeps before taking the lock, so the simulated delay does not block the board's other calls.
  Status ClearBoardParameters() override {
    std::this_thread::sleep_for(delays_.parameters);
    MonitoredLock guard(mutex_);
    for (auto& p : parameters_) p = protocol::BoardParameter(p.ParameterID(), 0);
    return OkStatus();
  }

  // Drops the pending entries of every output. A pass already queued still runs, finds nothing due
  // and queues no further pass.
  Status ClearOutputTargetSequence() override {
    MonitoredLock guard(mutex_);
    sequence_.clear();
    return OkStatus();
  }

  void Close() override {
    LOG("Closing external board: {}", path_);
    Timer sequence;
    {
      MonitoredLock guard(mutex_);
      // generation_ is bumped only for an open connection; any pass of that connection then fails
      // its generation check.
      if (connected_) {
        connected_ = false;
        ++generation_;
      }
      // The handshake returns to the defaults and the outputs and pending entries are dropped.
      // inputListeners_ and parameters_ are kept.
      sequence = std::move(sequenceTask_);
      hs_ = protocol::NewHandshake(DefaultHandshake());
      outputs_.clear();
      sequence_.clear();
    }
    // Cancelled outside the lock, because a running pass may be waiting for mutex_.
    sequence.Cancel();
    // Board watchers learn of the Close after the lock is released.
    observer_->Updated();
  }

  bool DataStreaming() override { return true; }

  Receiver<Error> Errors() override { return Receiver<Error>(errors_); }

  std::vector<int> FaultCodes() override { return {}; }

  // The image is ignored: flashing only closes the board, as Reset does, so it must be initialised
  // again.
  Status FlashFirmware(std::optional<std::vector<uint8_t>> /*image*/) override {
    Close();
    std::this_thread::sleep_for(delays_.flashFirmware);
    return OkStatus();
  }

  // Returns a copy of the store taken under the lock, after the simulated delay.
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

  // Sleeps outside the lock. Calling it while connected starts a new generation, so passes of the
  // old connection stop.
  Status Initialize() override {
    LOG("Initializing external board: {}", path_);
    std::this_thread::sleep_for(delays_.initialize);
    Timer previous;
    {
      MonitoredLock guard(mutex_);
      // A connection still open is ended first.
      ++generation_;
      // Resetting nextTick_ to the zero TimePoint marks a new connection. ScheduleSequenceLocked
      // then queues a pass with no delay, and that pass starts the tick grid at its own clock
      // reading.
      connected_ = true;
      nextTick_ = TimePoint{};
      previous = ScheduleSequenceLocked();
    }
    // Cancelled outside the lock for the same reason as in Close.
    previous.Cancel();
    return OkStatus();
  }

  bool LimitSwitchState() override { return false; }

  // Returns nullptr for an unknown ID, and for every ID after Close, which empties outputs_.
  std::shared_ptr<protocol::Output> Output(OutputID id) override {
    MonitoredLock guard(mutex_);
    auto it = outputs_.find(id);
    if (it == outputs_.end()) return nullptr;
    return it->second;
  }

  std::string Path() override { return path_; }

  Status Reset() override {
    Close();
    return OkStatus();
  }

  // Replaces the first entry with a matching ID; an unknown ID is refused, so the store never
  // grows.
  Status SetBoardParameter(protocol::BoardParameter parameter) override {
    std::this_thread::sleep_for(delays_.parameters);
    MonitoredLock guard(mutex_);
    for (auto& p : parameters_) {
      if (p.ParameterID() == parameter.ParameterID()) {
        p = parameter;
        return OkStatus();
      }
    }
    return Error("could not find parameter to update");
  }

  // A null sink removes the registration, and a non-null one replaces any earlier sink for the
  // same ID.
  void SetInputListener(InputID id, std::shared_ptr<protocol::InputStream> sink) override {
    MonitoredLock guard(mutex_);
    if (sink) {
      inputListeners_[id] = std::move(sink);
    } else {
      inputListeners_.erase(id);
    }
  }

  // The protocol must be listed for this output in the current handshake. On success the target is
  // reset to inactive at that protocol's default, and pending entries of all outputs are dropped.
  Status SetOutputProtocol(OutputID id, protocol::OutputProtocolType protocolType) override {
    std::shared_ptr<SimulatedOutput> changed;
    {
      MonitoredLock guard(mutex_);
      auto it = outputs_.find(id);
      if (it == outputs_.end()) return Error("could not find output");
      protocol::OutputProtocolDefinitionPtr definition;
      for (const auto& d : hs_->Outputs()) {
        if (d->ID() == id) {
          definition = protocol::FindSupportedProtocol(*d, protocolType);
          break;
        }
      }
      if (!definition) return Error("requested output protocol not supported by the output");
      it->second->SetProtocol(protocolType, definition->Default());
      changed = it->second;
      sequence_.clear();
    }
    changed->Notify();
    LOG("External output {} now using protocol {}", id, protocolType);
    return OkStatus();
  }

  // Pending entries of all outputs are cleared first, even when the call is then refused.
  Status SetOutputTarget(protocol::OutputTargetPtr target) override {
    std::shared_ptr<SimulatedOutput> changed;
    {
      MonitoredLock guard(mutex_);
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
    Timer replaced;
    Status result = OkStatus();
    {
      MonitoredLock guard(mutex_);
      // Stops at the first refused entry and returns its error, so result may be an error while
      // earlier entries were queued.
      result = AppendSequenceLocked(std::move(sequence));
      // Entries taken before a refused one stay, as before: they are due too.
      replaced = ScheduleSequenceLocked();
    }
    // Outside the lock: the replaced pass may be waiting for it.
    replaced.Cancel();
    return result;
  }

  void SyncAllDone() override { LOG("{}: {}", path_, kSyncNotSupported); }

  Status SyncClear() override { return Error(kSyncNotSupported); }

  bool SyncNeeded() override {
    LOG("{}: {}", path_, kSyncNotSupported);
    return false;
  }

  Receiver<Status> SyncSetTime(bool /*master*/, TimePoint /*time*/) override {
    auto result = std::make_shared<Channel<Status>>(1);
    result->TrySend(Error(kSyncNotSupported));
    return Receiver<Status>(result);
  }

  bool SyncSupported() override { return false; }

  std::shared_ptr<observer::Watcher> Watch() override { return observer_->Watch(10, "external_board_protocol"); }

 private:
  // Checks each entry in order: it must not be in the past, must name a live output whose current
  // target is active, and must come at least kMinSequenceSpacing after that output's last pending
  // entry. A null entry fails as an unknown output. For example, with an output's last pending
  // entry at 100 ms, a new entry at 100.5 ms is refused and one at 101 ms is accepted.
  Status AppendSequenceLocked(std::vector<protocol::TimedOutputTargetPtr> sequence) {
    const TimePoint now = WallClockNow();
    for (auto& entry : sequence) {
      if (entry && entry->Timestamp() < now) return Error("sequence must be for targets in the future only");
      const protocol::OutputTargetPtr target = entry ? entry->Target() : nullptr;
      auto it = target ? outputs_.find(target->OutputID()) : outputs_.end();
      if (it == outputs_.end()) return Error("sequence contains an output that does not exist");
      const protocol::OutputTargetPtr currentTarget = it->second->Target();
      if (!currentTarget || !currentTarget->Active()) return Error("sequence must target outputs previously activated");
      // A deque created here is always filled before returning, because the spacing check can fail
      // only on a non-empty one. The scheduler and the pass rely on every deque in sequence_
      // having a front.
      auto& pending = sequence_[it->first];
      if (!pending.empty() && entry->Timestamp() - pending.back()->Timestamp() < kMinSequenceSpacing) {
        return Error("cannot append sequence as timestamps would not be ordered with previous sequence");
      }
      pending.push_back(std::move(entry));
    }
    return OkStatus();
  }

  // The first tick of the 10 ms grid (through nextTick_) at or after t.
  TimePoint FirstTickAtOrAfter(TimePoint t) const {
    // Rounds up onto the grid. With nextTick_ at 0, t = 25 ms gives (25 ms + 10 ms - 1 ns) / 10 ms
    // = 3, so the result is 30 ms. t = 20 ms gives 2, so the result is exactly 20 ms. A t before
    // nextTick_ never moves the grid back.
    if (t <= nextTick_) return nextTick_;
    const auto ticks = (t - nextTick_ + kTick - std::chrono::nanoseconds(1)) / kTick;
    return nextTick_ + ticks * kTick;
  }

  // Queues the next pass: at once for a new connection, else for the first
  // tick at which a sequence entry is due; none while no entry is pending
  // (SetOutputTargetSequence queues one). Requires mutex_. Returns the pass it
  // replaces, to be cancelled once the lock is released (a pass replacing
  // itself may drop it at once).
  Timer ScheduleSequenceLocked() {
    // The current timer is always moved out, so at most one pass is queued at a time.
    Timer replaced = std::move(sequenceTask_);
    if (!connected_) return replaced;
    Scheduler::Clock::duration delay{0};
    // A nonzero nextTick_ means the grid has started. Only the first pass of a connection runs
    // with no delay.
    if (nextTick_ != TimePoint{}) {
      if (sequence_.empty()) return replaced;
      TimePoint earliest = TimePoint::max();
      // Each deque's front is its earliest entry, because appends keep timestamps ascending. For
      // example, with the grid at 0, the earliest entry at 23 ms and the clock at 25 ms, the
      // target tick is 30 ms and the delay is 5 ms plus kPassMargin. A tick already in the past
      // gives a delay of 0.
      for (const auto& [id, entries] : sequence_) earliest = std::min(earliest, entries.front()->Timestamp());
      // A tick is handled once the clock has passed it.
      delay = std::max(Scheduler::Clock::duration{0}, std::chrono::duration_cast<Scheduler::Clock::duration>(
                                                          FirstTickAtOrAfter(earliest) - WallClockNow()) +
                                                          kPassMargin);
    }
    const uint64_t generation = generation_;
    // pass_ numbers the newly queued pass, so every earlier pass fails its pass check. The lambda
    // captures this, which is why the destructor waits for the timer.
    const uint64_t pass = ++pass_;
    sequenceTask_ = Scheduler::Shared().After(delay, [this, generation, pass] { SequencePass(generation, pass); });
    return replaced;
  }

  // One pass of the sequence task: handles every 10 ms tick that is due, and
  // queues the next pass. Ticks before the first due entry change nothing and
  // are skipped.
  void SequencePass(uint64_t generation, uint64_t pass) {
    std::vector<std::shared_ptr<SimulatedOutput>> changed;
    {
      MonitoredLock guard(mutex_);
      // A pass of a closed or older connection, or one that was replaced, returns without touching
      // anything.
      if (!connected_ || generation != generation_ || pass != pass_) return;
      const TimePoint now = WallClockNow();
      // The first pass of a connection anchors the grid at its own clock reading.
      if (nextTick_ == TimePoint{}) nextTick_ = now;
      TimePoint skipTo = now;
      // skipTo is the earlier of now and the first pending entry. Rounding it onto the grid moves
      // nextTick_ past ticks at which nothing is due, never backwards.
      for (const auto& [id, entries] : sequence_) skipTo = std::min(skipTo, entries.front()->Timestamp());
      nextTick_ = FirstTickAtOrAfter(skipTo);
      // Strictly after: a tick equal to now waits for a later pass. With nextTick_ at 30 ms and
      // now at 30.001 ms, tick 30 is handled and nextTick_ becomes 40 ms.
      while (now > nextTick_) {
        Tick(nextTick_, changed);
        nextTick_ += kTick;
      }
      // The returned timer is this running pass. It is detached rather than cancelled, because
      // waiting for itself would never finish.
      ScheduleSequenceLocked().Detach();  // this pass itself: it ends here
    }
    // One output can change at several ticks of a single pass, so duplicates are removed before
    // each output is notified once.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (const auto& o : changed) o->Notify();
  }

  // One tick at time t, with the lock held: the last due entry of each output
  // becomes its target. Outputs that changed are added to `changed`, to be
  // notified once the lock is released.
  void Tick(TimePoint t, std::vector<std::shared_ptr<SimulatedOutput>>& changed) {
    // Takes every entry of an output up to t and applies only the last. With entries at 12 ms and
    // 18 ms and t = 20 ms, the 18 ms target is applied and the 12 ms one is skipped.
    for (auto pending = sequence_.begin(); pending != sequence_.end();) {
      auto& entries = pending->second;
      protocol::TimedOutputTargetPtr due;
      while (!entries.empty() && entries.front()->Timestamp() <= t) {
        due = std::move(entries.front());
        entries.pop_front();
      }
      if (due) {
        auto o = outputs_.find(pending->first);
        if (o != outputs_.end()) {
          o->second->SetTarget(due->Target());
          changed.push_back(o->second);
        }
      }
      // Emptied deques are erased, which keeps every remaining deque non-empty.
      pending = entries.empty() ? sequence_.erase(pending) : std::next(pending);
    }
  }

  const std::string path_;
  // Run-time errors; see the header on why nothing is sent.
  const std::shared_ptr<Channel<Error>> errors_;
  const Delays delays_;
  // Notified when the board is closed.
  const std::shared_ptr<observer::Observable> observer_;

  MonitoredMutex mutex_;
  // Guarded by mutex_.
  bool connected_ = false;
  // Counts connections, so that a pass of an ended connection does nothing.
  uint64_t generation_ = 0;
  // Timer of the one queued pass. Whoever replaces it cancels it outside the lock, or detaches it
  // when it is the running pass.
  Timer sequenceTask_;
  uint64_t pass_ = 0;  // number of the queued pass; others do nothing
  // The zero TimePoint means this connection has no tick grid yet.
  TimePoint nextTick_{};
  std::unordered_map<InputID, std::shared_ptr<protocol::InputStream>> inputListeners_;
  protocol::HandshakePtr hs_;
  std::map<OutputID, std::shared_ptr<SimulatedOutput>> outputs_;
  std::vector<protocol::BoardParameter> parameters_;
  // Pending timed entries per output, in ascending timestamp order; no deque stays empty.
  std::map<OutputID, std::deque<protocol::TimedOutputTargetPtr>> sequence_;
};

}  // namespace

Result<std::shared_ptr<ExternalHardware>> NewExternalHardware(const std::string& fakePath,
                                                              std::vector<protocol::InputDefinitionPtr> inputs,
                                                              std::vector<protocol::OutputDefinitionPtr> outputs,
                                                              const std::string& displayName,
                                                              const std::string& modelNumber,
                                                              const std::string& serialNumber) {
  return NewExternalHardware(fakePath, std::move(inputs), std::move(outputs), displayName, modelNumber, serialNumber,
                             Delays{});
}

Result<std::shared_ptr<ExternalHardware>> NewExternalHardware(const std::string& fakePath,
                                                              std::vector<protocol::InputDefinitionPtr> inputs,
                                                              std::vector<protocol::OutputDefinitionPtr> outputs,
                                                              const std::string& displayName,
                                                              const std::string& modelNumber,
                                                              const std::string& serialNumber, Delays delays) {
  protocol::HandshakeFields fields = DefaultHandshake();
  if (!serialNumber.empty()) fields.serialNumber = serialNumber;
  if (!modelNumber.empty()) fields.modelNumber = modelNumber;
  if (!displayName.empty()) fields.displayName = displayName;
  // Null input definitions are dropped silently. A null output definition is refused below,
  // because it yields an empty protocol list.
  std::erase(inputs, nullptr);
  fields.inputs = std::move(inputs);

  std::map<OutputID, std::shared_ptr<SimulatedOutput>> live;
  for (const auto& definition : outputs) {
    const auto protocols =
        definition ? definition->SupportedProtocols() : std::vector<protocol::OutputProtocolDefinitionPtr>{};
    // A list of zero or of two or more protocols is refused, and so is a single protocol that is
    // null or of any type other than Unknown.
    if (protocols.size() != 1) {
      return Error("external hardware outputs support one, and only one protocol definitions");
    }
    const auto& only = protocols.front();
    if (!only || only->Type() != protocol::OutputProtocolType::Unknown) {
      return Error("external hardware outputs currently only support unknown protocol type");
    }
    fields.inputs.push_back(
        protocol::NewInputDefinition(definition->InputID(), protocol::InputType::OutputValueEscSignal, 0, 0));
    // With duplicate output IDs, the later definition's live output replaces the earlier one,
    // while both definitions stay in the handshake.
    live[definition->ID()] = std::make_shared<SimulatedOutput>(
        definition->ID(), definition->InputID(), protocol::OutputProtocolType::Unknown,
        protocol::NewOutputTarget(definition->ID(), false, only->Default(), 0));
  }
  fields.outputs = std::move(outputs);

  // The board is returned closed and must be initialised before timed sequences are served.
  return std::shared_ptr<ExternalHardware>(
      std::make_shared<ExternalProtocol>(fakePath, protocol::NewHandshake(std::move(fields)), std::move(live), delays));
}

}  // namespace thraxel::external
