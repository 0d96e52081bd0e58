/*
 * Emulates one gen2 board on a serial device or pseudo-terminal. The Emulator owns the Board
 * model, the FaultScript and at most one shared Connection at a time. Each Connection has two
 * threads. Its reader feeds port bytes to a FrameReceiver, whose callbacks reach HandleFrame or
 * HandleCorruptFrame. Those ask the Board for a reaction and pass each message through Send, which
 * applies the fault verdict and queues the bytes now or on a scheduler timer. The transmitter
 * drains that queue at line speed and samples sensor groups on the Board's stream plan. Vanish,
 * Return and AfterRestart swap connection_ under mutex_, and their timers are kept in timers_ so
 * that the destructor can cancel them.
 */
#include "tools/gen2-board-emulator/emulator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/link/frame.h"
#include "services/hardware/protocol/gen2/link/frame_receiver.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "tools/gen2-board-emulator/board_port.h"
#include "tools/gen2-board-emulator/message_names.h"

namespace thraxel::emulator {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Line time of one byte at 25000 bytes/s.
constexpr auto kByteTime = std::chrono::microseconds(40);
// How long a write may wait for a full line before the unread bytes are lost.
constexpr auto kFullLineWait = 50ms;
// The transmitter looks at the heartbeat at least this often.
constexpr auto kIdleTick = 50ms;
// Bytes taken per read call; a larger burst just takes more passes of the read loop.
constexpr std::size_t kReadChunk = 4096;

// Printable bytes without 0x0D, so that they never start a frame header.
std::vector<uint8_t> Garbage(std::size_t n) {
  // Fixed seed, so the garbage repeats from run to run. The generator is static and shared by
  // every emulator in the process, hence the mutex.
  static std::mt19937 random(12345);
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // 0x0D lies below 0x20, so this range of 0x20..0x7E already excludes it.
  std::uniform_int_distribution<int> byte(0x20, 0x7E);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(byte(random));
  return bytes;
}

}  // namespace

// Atomics, because the reader, transmitter and scheduler threads update them and Stats reads them
// without a lock.
struct Emulator::Counters {
  std::atomic<uint64_t> framesReceived{0};
  std::atomic<uint64_t> badFrames{0};
  std::atomic<uint64_t> framesSent{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> framesDropped{0};
  std::atomic<uint64_t> sensorMessages{0};
  std::atomic<uint64_t> sensorGroups{0};
  std::atomic<uint64_t> bytesDiscarded{0};
  std::atomic<uint64_t> groupsOverflowed{0};
  std::atomic<int64_t> lastGroupUs{0};
};

// One appearance of the board on a port: the port, the reader and transmitter
// threads, the queue of bytes to send and the timers of delayed answers.
class Emulator::Connection final : public gen2::FrameReceiver::Sink {
 public:
  // One unit of the transmitter's queue. groups and lastGroupUs are nonzero only for sensor-data
  // messages, and they are counted only if the whole frame reaches the port.
  struct Outgoing {
    std::vector<uint8_t> bytes;
    bool frame = true;       // false: garbage only
    std::size_t groups = 0;  // sensor groups in the frame
    int64_t lastGroupUs = 0;
  };

  // The connection is its own FrameReceiver sink. It owns wakeFd, which the destructor closes.
  Connection(Emulator& owner, std::unique_ptr<BoardPort> port, int wakeFd)
      : owner_(&owner), port_(std::move(port)), wakeFd_(wakeFd), receiver_(*this) {}

  // Stop returns at once if it already ran, so an explicit Stop before destruction is harmless.
  ~Connection() override {
    Stop();
    ::close(wakeFd_);
  }

  // Must be given the shared_ptr that owns this. self_ is set before the threads start, so
  // EnqueueAfter can hand timers a weak pointer from the first frame on.
  void Start(const std::shared_ptr<Connection>& self) {
    self_ = self;
    reader_ = std::jthread([this](std::stop_token stop) { ReadLoop(stop); });
    transmitter_ = std::jthread([this](std::stop_token stop) { TransmitLoop(stop); });
  }

  // Stops both threads, the delayed answers and closes the port. Not from the
  // connection's own threads.
  void Stop() {
    // Timers are taken out under the lock but cancelled after it is released. A firing job calls
    // Enqueue, which takes txMutex_.
    std::vector<Timer> timers;
    {
      MonitoredLock guard(txMutex_);
      // Makes Stop idempotent; setting stopped_ also makes later Enqueue and EnqueueAfter calls do
      // nothing.
      if (stopped_) return;
      stopped_ = true;
      timers = std::move(delayed_);
      queue_.clear();
    }
    for (auto& t : timers) t.Cancel();
    reader_.request_stop();
    transmitter_.request_stop();
    // request_stop does not interrupt poll, so the eventfd is written to wake the reader and any
    // Write blocked in poll. The eventfd is never read, so it stays readable and every later poll
    // on it returns at once.
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    txChanged_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (transmitter_.joinable()) transmitter_.join();
    // The port is closed only after both threads have joined, since both use its descriptor.
    port_.reset();
  }

  std::string Path() const { return port_ ? port_->Path() : std::string(); }
  std::string Device() const { return port_ ? port_->Device() : std::string(); }

  // Anything queued after Stop is silently dropped.
  void Enqueue(Outgoing out) {
    {
      MonitoredLock guard(txMutex_);
      if (stopped_) return;
      queue_.push_back(std::move(out));
    }
    txChanged_.notify_all();
  }

  // The job holds only a weak pointer, so a timer that fires after the connection is gone does
  // nothing.
  void EnqueueAfter(std::chrono::milliseconds delay, Outgoing out) {
    std::weak_ptr<Connection> weak = self_;
    Timer timer = Scheduler::Shared().After(delay, [weak, out = std::move(out)]() mutable {
      if (auto c = weak.lock()) c->Enqueue(std::move(out));
    });
    std::vector<Timer> done;  // destroyed outside the lock: a running job may need it
    MonitoredLock guard(txMutex_);
    if (stopped_) {
      guard.Unlock();
      return;  // the timer is cancelled as it goes out of scope
    }
    // Keeps active timers at the front in their order. Finished ones move into done, so delayed_
    // does not grow with every delayed answer.
    auto finished = std::stable_partition(delayed_.begin(), delayed_.end(), [](const Timer& t) { return t.Active(); });
    std::move(finished, delayed_.end(), std::back_inserter(done));
    delayed_.erase(finished, delayed_.end());
    delayed_.push_back(std::move(timer));
    guard.Unlock();
  }

  // The stream's state may have changed.
  void Wake() { txChanged_.notify_all(); }

  // FrameReceiver::Sink
  void OnFrame(uint16_t code, std::span<const uint8_t> body) override { owner_->HandleFrame(*this, code, body); }
  // An overlong body is only counted; unlike a bad checksum, it gets no reaction from the board.
  void OnBodyTooLong() override { ++owner_->counters_->badFrames; }
  void OnInvalidChecksum() override {
    ++owner_->counters_->badFrames;
    owner_->HandleCorruptFrame(*this);
  }

 private:
  // The reader blocks in poll without a timeout. Only the wake eventfd or a port event ends it,
  // and returning ends just this thread.
  void ReadLoop(std::stop_token stop) {
    std::vector<uint8_t> buffer(kReadChunk);
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{port_->Fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        LOG("{} on {}: poll failed: {}", owner_->board_->Name(), Path(), std::strerror(errno));
        return;
      }
      // Any event on the eventfd means Stop ran.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        const ssize_t n = ::read(port_->Fd(), buffer.data(), buffer.size());
        if (n > 0) {
          receiver_.Feed(std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
          continue;
        }
        // A readable poll followed by EAGAIN or EINTR is retried; end of file or any other error
        // ends reading.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        LOG("{} on {}: the port failed: {}", owner_->board_->Name(), Path(),
            n == 0 ? "end of file" : std::strerror(errno));
        return;
      }
      // Checked after POLLIN, so data still pending with a hang-up is read first.
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        LOG("{} on {}: the port hung up", owner_->board_->Name(), Path());
        return;
      }
    }
  }

  // Group k of a stream has timestamp firstUs + k * periodUs in stream-clock microseconds, e.g.
  // firstUs 1000, period 500, k 3 gives 2500. Starting generation at all ones makes the first pass
  // always adopt the current stream.
  void TransmitLoop(std::stop_token stop) {
    Board& board = *owner_->board_;
    const StreamPlan& plan = board.Plan();
    uint64_t generation = ~uint64_t{0};
    int64_t firstUs = 0;
    int64_t k = 0;
    uint32_t sequence = 0;
    std::vector<SensorGroup> batch;
    while (!stop.stop_requested()) {
      // Runs on every pass, and the wait below is capped at kIdleTick, so heartbeats are checked
      // at least that often.
      board.CheckHeartbeat();
      const Board::StreamState st = board.Stream();
      if (st.generation != generation) {
        generation = st.generation;
        firstUs = st.firstUs;
        k = 0;
        batch.clear();
      }
      // When the stream is off, only the idle tick and queued messages bound the wait.
      const Steady::time_point due = st.on ? st.clock.When(firstUs + k * plan.periodUs) : Steady::time_point::max();
      std::optional<Outgoing> next;
      {
        MonitoredLock guard(txMutex_);
        const auto until = std::min(due, Steady::now() + kIdleTick);
        // Wakes early for a queued message or a stop request. Queued answers are always written
        // before more sensor data is sampled.
        txChanged_.wait_until(txMutex_, stop, until, [&] { return !queue_.empty(); });
        if (!queue_.empty()) {
          next = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (next) {
        // After each write the loop starts over, so the whole queue is drained and the stream
        // state is re-read before sampling.
        Write(*next, stop);
        continue;
      }
      if (!st.on) continue;
      // The groups whose time has come; one message at most, then the queue again.
      const Steady::time_point now = Steady::now();
      // The oldest timestamp still allowed. Example: the stream clock at 5,000,000 us with a 1 s
      // backlog gives 4,000,000. A next group at 3,999,000 with period 1000 then gives skipped =
      // 1000 / 1000 + 1 = 2, dropping groups 3,999,000 and 4,000,000 plus any partial batch.
      const int64_t oldestUs =
          st.clock.At(now) -
          std::chrono::duration_cast<std::chrono::microseconds>(owner_->config_.sensorBacklog).count();
      if (firstUs + k * plan.periodUs < oldestUs) {
        // Far behind (the process was held up): a board's buffer would have
        // overflowed, so the oldest groups are lost rather than sent late.
        const int64_t skipped = (oldestUs - (firstUs + k * plan.periodUs)) / plan.periodUs + 1;
        LOG("{}: {} sensor-data groups overflowed", owner_->board_->Name(),
            skipped + static_cast<int64_t>(batch.size()));
        owner_->counters_->groupsOverflowed += static_cast<uint64_t>(skipped) + batch.size();
        k += skipped;
        batch.clear();
      }
      // Samples every group that is due until the batch is full. A partial batch carries over to
      // the next pass, and only one message is produced per pass.
      while (!stop.stop_requested()) {
        const int64_t ts = firstUs + k * plan.periodUs;
        if (st.clock.When(ts) > now) break;
        auto group = board.Sample(generation, ts);
        if (!group) break;  // the stream stopped or restarted
        batch.push_back(std::move(*group));
        ++k;
        if (batch.size() == plan.groupsPerMessage) {
          Outgoing out;
          out.groups = batch.size();
          out.lastGroupUs = ts;
          // sequence is local to this thread, so each new connection starts again at 0. A stream
          // restart on the same connection does not reset it.
          Board::Message m{gen2::msgAppMsgSensorData, EncodeSensorData(sequence++, batch), {}};
          // The probe sees the batch before Send judges it, so it also sees batches that a drop
          // fault then discards.
          if (auto probe = owner_->CurrentProbe(); probe && probe->sensorDataSent) probe->sensorDataSent(batch);
          batch.clear();
          // Sent with command 0, so sensor data is judged as a message the board sends by itself.
          // The frame ends up in queue_, which the next pass drains.
          owner_->Send(*this, 0, std::move(m), out.groups, out.lastGroupUs);
          break;
        }
      }
    }
  }

  // Hands the bytes to the port no faster than the line carries them.
  void Write(const Outgoing& out, std::stop_token stop) {
    Counters& counters = *owner_->counters_;
    // lineFree_ is when the previous bytes would finish at 40 us per byte. The predicate is always
    // false, so only that time or a stop request ends the wait.
    if (owner_->config_.linePacing) {
      MonitoredLock guard(txMutex_);
      txChanged_.wait_until(txMutex_, stop, lineFree_, [] { return false; });
      if (stop.stop_requested()) return;
    }
    const Steady::time_point start = Steady::now();
    std::size_t written = 0;
    bool discarded = false;
    while (written < out.bytes.size() && !stop.stop_requested()) {
      // Loops over partial writes until every byte is out.
      const ssize_t n = ::write(port_->Fd(), out.bytes.data() + written, out.bytes.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Any other error abandons this output without updating counters or lineFree_.
      if (n < 0 && errno != EAGAIN) {
        LOG("{} on {}: write failed: {}", owner_->board_->Name(), Path(), std::strerror(errno));
        return;
      }
      // The port is full. On the first 50 ms timeout the unread bytes on the line are discarded
      // and writing is retried. On a second timeout the rest of this output is counted as
      // discarded and given up. A wake returns without counting.
      pollfd fds[2] = {{port_->Fd(), POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(kFullLineWait.count()));
      if (ready > 0 && fds[1].revents != 0) return;
      if (ready == 0) {
        if (discarded) {
          counters.bytesDiscarded += out.bytes.size() - written;
          break;
        }
        // Nobody reads the line: what waits there is lost, as on a real wire.
        port_->DiscardUnread();
        discarded = true;
      }
    }
    counters.bytesSent += written;
    // A frame counts only if every byte was written. Garbage-only output counts toward bytesSent
    // but never as a frame.
    if (written == out.bytes.size() && out.frame) {
      ++counters.framesSent;
      if (out.groups > 0) {
        ++counters.sensorMessages;
        counters.sensorGroups += out.groups;
        counters.lastGroupUs = out.lastGroupUs;
      }
    }
    // Starting from the later of start and lineFree_ makes back-to-back writes add up. Example:
    // lineFree_ at start+2 ms and 50 bytes give start+4 ms.
    const Steady::time_point from = std::max(start, lineFree_);
    lineFree_ = from + kByteTime * static_cast<int64_t>(out.bytes.size());
  }

  Emulator* owner_;
  std::unique_ptr<BoardPort> port_;
  const int wakeFd_;
  gen2::FrameReceiver receiver_;  // the reader's only
  std::weak_ptr<Connection> self_;

  MonitoredMutex txMutex_;  // guards queue_, delayed_, stopped_
  std::condition_variable_any txChanged_;
  std::deque<Outgoing> queue_;
  std::vector<Timer> delayed_;
  bool stopped_ = false;
  Steady::time_point lineFree_{};  // the transmitter's only

  std::jthread reader_;
  std::jthread transmitter_;

  friend class Emulator;
};

// ---------------------------------------------------------------- emulator

Emulator::Emulator(BoardConfig config, PortOptions port)
    : config_(std::move(config)),
      portOptions_(std::move(port)),
      board_(std::make_unique<Board>(config_)),
      counters_(std::make_unique<Counters>()) {
  // Configured faults are added once here; script commands add more later.
  for (const auto& fault : config_.faults) faults_.Add(fault);
}

// Every script entry is parsed here up front, so the .value() in ScheduleScript cannot fail.
Result<std::unique_ptr<Emulator>> Emulator::Start(BoardConfig config, PortOptions port) {
  if (Status st = Validate(config); !st) return st.error();
  for (const auto& entry : config.script) {
    if (auto c = ParseScriptCommand(entry.command); !c) {
      return Error("script at " + std::to_string(entry.at.count()) + " ms: " + c.Message());
    }
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Emulator> e(new Emulator(std::move(config), std::move(port)));
  auto c = e->Open();
  if (!c) return c.error();
  {
    MonitoredLock guard(e->mutex_);
    e->connection_ = *c;
  }
  LOG("{}: {} on {}", e->board_->Name(), e->config_.startIn == Program::kMain ? "main program" : "bootloader",
      (*c)->Path());
  // Script timers start only once the first connection is published.
  e->ScheduleScript();
  return e;
}

// stopping_ is set first, so Keep refuses new timers and pending return or re-enumeration jobs
// give up.
Emulator::~Emulator() {
  stopping_ = true;
  std::vector<Timer> timers;
  {
    MonitoredLock guard(mutex_);
    timers = std::move(timers_);
  }
  for (auto& t : timers) t.Cancel();
  std::shared_ptr<Connection> c;
  {
    MonitoredLock guard(mutex_);
    c = std::move(connection_);
  }
  // Stopped outside mutex_, because joining the reader could wait on a HandleFrame that needs
  // mutex_ through AfterRestart and Keep.
  if (c) c->Stop();
}

// Opens a fresh pseudo-terminal when no device is given, otherwise the device. The connection's
// threads run before the caller publishes it in connection_.
Result<std::shared_ptr<Emulator::Connection>> Emulator::Open() {
  auto port =
      portOptions_.device.empty() ? BoardPort::OpenPty(portOptions_.link) : BoardPort::OpenDevice(portOptions_.device);
  if (!port) return port.error();
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
  auto c = std::make_shared<Connection>(*this, std::move(port).value(), wakeFd);
  c->Start(c);
  return c;
}

std::shared_ptr<Emulator::Connection> Emulator::Current() const {
  MonitoredLock guard(mutex_);
  return connection_;
}

std::string Emulator::Path() const {
  auto c = Current();
  return c ? c->Path() : std::string();
}

std::string Emulator::Device() const {
  auto c = Current();
  return c ? c->Device() : std::string();
}

bool Emulator::Present() const { return Current() != nullptr; }

// Returns true at once if a connection exists, and false if none appears within the timeout.
// Return and AfterRestart notify presence_.
bool Emulator::WaitPresent(std::chrono::milliseconds timeout) const {
  MonitoredLock guard(mutex_);
  return presence_.wait_for(mutex_, timeout, [&] { return connection_ != nullptr; });
}

void Emulator::OnPathChange(std::function<void(const std::string&)> callback) {
  MonitoredLock guard(mutex_);
  callback_ = std::move(callback);
}

// Each counter is loaded separately, so the counters are not one consistent snapshot.
EmulatorStats Emulator::Stats() const {
  const Counters& c = *counters_;
  EmulatorStats s;
  s.framesReceived = c.framesReceived;
  s.badFrames = c.badFrames;
  s.framesSent = c.framesSent;
  s.bytesSent = c.bytesSent;
  s.framesDropped = c.framesDropped;
  s.sensorMessages = c.sensorMessages;
  s.sensorGroups = c.sensorGroups;
  s.groupsOverflowed = c.groupsOverflowed;
  s.bytesDiscarded = c.bytesDiscarded;
  s.lastGroupUs = c.lastGroupUs;
  return s;
}

std::vector<uint16_t> Emulator::ReceivedCommands() const {
  MonitoredLock guard(historyMutex_);
  return {history_.begin(), history_.end()};
}

// ---------------------------------------------------------------- traffic

void Emulator::SetProbe(Probe probe) {
  // The probe is swapped as a new shared_ptr. A hook already running keeps the old one until its
  // call ends.
  std::lock_guard lock(probeMutex_);
  probe_ = std::make_shared<const Probe>(std::move(probe));
}

std::shared_ptr<const Emulator::Probe> Emulator::CurrentProbe() const {
  std::lock_guard lock(probeMutex_);
  return probe_;
}

// Runs on the reader thread. Answers carry the command code so that fault rules can match by
// command.
void Emulator::HandleFrame(Connection& c, uint16_t code, std::span<const uint8_t> body) {
  ++counters_->framesReceived;
  if (auto probe = CurrentProbe(); probe && probe->frameReceived) probe->frameReceived(code, body);
  {
    MonitoredLock guard(historyMutex_);
    // The history is bounded at kCommandHistory, and the oldest code is dropped first.
    if (history_.size() == kCommandHistory) history_.pop_front();
    history_.push_back(code);
  }
  Board::Reaction reaction = board_->Handle(code, body);
  for (auto& m : reaction.messages) Send(c, code, std::move(m));
  if (reaction.restarted && config_.reenumerateOnRestart) AfterRestart(config_.restartTime);
  // Lets the transmitter re-read the stream state at once, instead of after up to an idle tick.
  c.Wake();
}

// The board's reaction is sent with command 0, so fault rules treat it as self-sent.
void Emulator::HandleCorruptFrame(Connection& c) {
  for (auto& m : board_->OnCorruptFrame().messages) Send(c, 0, std::move(m));
}

// The verdict is judged once per message. Dropped sensor data is counted but not logged, since it
// can be frequent.
void Emulator::Send(Connection& c, uint16_t command, Board::Message message, std::size_t groups, int64_t lastGroupUs) {
  const FaultVerdict verdict = faults_.Judge(command, message.code);
  if (verdict.drop) {
    ++counters_->framesDropped;
    if (message.code != gen2::msgAppMsgSensorData) {
      LOG("{}: fault script drops {} (answer to {})", board_->Name(), MessageName(message.code),
          command == 0 ? "nothing" : MessageName(command));
    }
    return;
  }
  Connection::Outgoing out;
  if (verdict.garbageBytes > 0) out.bytes = Garbage(verdict.garbageBytes);
  auto frame = gen2::EncodeFrame(message.code, message.body);
  // Flips every bit of the frame's last byte.
  if (verdict.corrupt) frame.back() ^= 0xFF;
  out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
  out.groups = groups;
  out.lastGroupUs = lastGroupUs;
  // The board's own delay and the fault's delay add up, e.g. 20 ms + 100 ms gives 120 ms on a
  // scheduler timer.
  const auto delay = message.delay + verdict.delay;
  if (delay.count() > 0) {
    c.EnqueueAfter(delay, std::move(out));
  } else {
    c.Enqueue(std::move(out));
  }
}

void Emulator::SendGarbage(std::size_t bytes) {
  // Not marked as a frame, so it never counts in framesSent. Nothing is sent while the board has
  // vanished.
  if (auto c = Current()) c->Enqueue({Garbage(bytes), false, 0, 0});
}

void Emulator::SetFaultCodes(std::vector<uint8_t> codes) {
  auto m = board_->SetFaultCodes(std::move(codes));
  auto c = Current();
  // The board's report message is sent only while a port exists.
  if (m && c) Send(*c, 0, std::move(*m));
}

void Emulator::SetSafetySwitch(uint8_t state) {
  auto m = board_->SetSafetySwitch(state);
  auto c = Current();
  if (m && c) Send(*c, 0, std::move(*m));
}

void Emulator::SetHeartbeatAnswers(bool on) {
  // Removes every rule for the heartbeat command, including script-added ones, before adding the
  // permanent drop.
  faults_.Clear(gen2::msgAppCmdHeartbeat);
  if (!on) {
    AnswerFault f;
    f.command = gen2::msgAppCmdHeartbeat;
    f.action = FaultAction::kDrop;
    f.count = AnswerFault::kForever;
    faults_.Add(f);
  }
}

// ---------------------------------------------------------------- presence

void Emulator::Vanish(std::optional<std::chrono::milliseconds> returnAfter, Program returnIn) {
  std::shared_ptr<Connection> c;
  {
    MonitoredLock guard(mutex_);
    // Stop runs outside mutex_: it joins the reader, which can itself need mutex_ through
    // AfterRestart and Keep.
    c = std::move(connection_);
  }
  if (c) {
    LOG("{}: vanishing from {}", board_->Name(), c->Path());
    c->Stop();
    c.reset();
  }
  if (!returnAfter) return;
  // The timer captures this and is kept in timers_, so the destructor cancels it.
  Keep(Scheduler::Shared().After(*returnAfter, [this, returnIn] {
    if (Status st = Return(returnIn); !st) LOG("{}: could not come back: {}", board_->Name(), st.Message());
  }));
}

void Emulator::Keep(Timer timer) {
  std::vector<Timer> done;  // destroyed outside the lock: a running job may need it
  {
    MonitoredLock guard(mutex_);
    // Pruning here keeps timers_ from growing with every scripted event.
    if (stopping_) return;  // the timer is cancelled as it goes out of scope
    auto finished = std::stable_partition(timers_.begin(), timers_.end(), [](const Timer& t) { return t.Active(); });
    std::move(finished, timers_.end(), std::back_inserter(done));
    timers_.erase(finished, timers_.end());
    timers_.push_back(std::move(timer));
  }
}

Status Emulator::Return(Program program) {
  if (stopping_) return Error("the emulator is stopping");
  if (Present()) return OkStatus();
  // The board is powered on before its port appears, so the first frames reach a freshly started
  // program.
  board_->PowerOn(program);
  auto c = Open();
  if (!c) return c.error();
  std::function<void(const std::string&)> callback;
  {
    MonitoredLock guard(mutex_);
    // Another return or re-enumeration won the race between the Present check and this lock.
    if (connection_) {
      (*c)->Stop();  // another return came first
      return OkStatus();
    }
    connection_ = *c;
    callback = callback_;
  }
  presence_.notify_all();
  const std::string path = (*c)->Device();
  LOG("{}: back on {} in its {}", board_->Name(), path, program == Program::kMain ? "main program" : "bootloader");
  // The callback is copied under the lock but called outside it, with the device rather than the
  // link.
  if (callback) callback(path);
  return OkStatus();
}

void Emulator::AfterRestart(std::chrono::milliseconds deafFor) {
  // The port goes away while the board restarts and comes back as a new device.
  Keep(Scheduler::Shared().After(std::chrono::milliseconds(0), [this, deafFor] {
    std::shared_ptr<Connection> c;
    {
      MonitoredLock guard(mutex_);
      c = std::move(connection_);
    }
    if (c) c->Stop();
    Keep(Scheduler::Shared().After(deafFor, [this] {
      // Skipped if the emulator is stopping or a Return already brought the board back.
      if (stopping_ || Present()) return;
      auto n = Open();
      if (!n) {
        LOG("{}: could not enumerate again: {}", board_->Name(), n.Message());
        return;
      }
      std::function<void(const std::string&)> callback;
      {
        MonitoredLock guard(mutex_);
        connection_ = *n;
        callback = callback_;
      }
      presence_.notify_all();
      if (callback) callback((*n)->Device());
    }));
  }));
}

// Each entry gets its own timer, with `at` measured from this call in Start.
void Emulator::ScheduleScript() {
  for (const auto& entry : config_.script) {
    auto command = ParseScriptCommand(entry.command).value();
    Keep(Scheduler::Shared().After(entry.at, [this, command, text = entry.command] {
      LOG("{}: script runs \"{}\"", board_->Name(), text);
      if (auto r = Run(command); !r) LOG("{}: script command failed: {}", board_->Name(), r.Message());
    }));
  }
}

// ---------------------------------------------------------------- script

Result<std::string> Emulator::Run(std::string_view line) {
  auto command = ParseScriptCommand(line);
  if (!command) return command.error();
  return Run(*command);
}

// Returns the text shown to the user.
Result<std::string> Emulator::Run(const ScriptCommand& command) {
  using Kind = ScriptCommand::Kind;
  switch (command.kind) {
    case Kind::kFault:
      faults_.Add(command.fault);
      return command.fault.Describe();
    case Kind::kClear:
      faults_.Clear(command.command);
      return std::string("answer faults cleared");
    case Kind::kHeartbeatAnswers:
      SetHeartbeatAnswers(command.on);
      return std::string(command.on ? "answering heartbeats" : "not answering heartbeats");
    case Kind::kGarbage:
      SendGarbage(command.bytes);
      return std::to_string(command.bytes) + " garbage bytes sent";
    case Kind::kSync:
      SetSyncOutcome(command.sync);
      return std::string("synchronisation outcome set");
    case Kind::kFaultCodes:
      SetFaultCodes(command.codes);
      return std::string("fault codes set");
    case Kind::kSafetySwitch:
      SetSafetySwitch(command.state);
      return std::string("safety switch changed");
    case Kind::kVanish:
      Vanish(command.after, command.program);
      return std::string("vanished");
    case Kind::kReturn: {
      if (Status st = Return(command.program); !st) return st.error();
      return "back on " + Path();
    }
    case Kind::kStatus: {
      const EmulatorStats s = Stats();
      std::string text = (Present() ? "on " + Path() : std::string("vanished")) + ", " + board_->Describe();
      text += "\n  received " + std::to_string(s.framesReceived) + " frames (" + std::to_string(s.badFrames) +
              " bad), sent " + std::to_string(s.framesSent) + " frames / " + std::to_string(s.bytesSent) + " bytes, " +
              std::to_string(s.sensorGroups) + " sensor groups in " + std::to_string(s.sensorMessages) + " messages, " +
              std::to_string(s.framesDropped) + " dropped by faults, " + std::to_string(s.bytesDiscarded) +
              " bytes unread";
      for (const auto& rule : faults_.Rules()) text += "\n  fault: " + rule.Describe();
      return text;
    }
    case Kind::kHelp:
      return ScriptHelp();
  }
  // Reached only if kind holds none of the listed values.
  return Error("unknown command");
}

}  // namespace thraxel::emulator
