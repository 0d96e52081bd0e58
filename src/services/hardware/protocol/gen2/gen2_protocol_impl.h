#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "resources/channel.h"
#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"
#include "services/hardware/protocol/gen2/decoder/records.h"
#include "services/hardware/protocol/gen2/gen2_protocol.h"
#include "services/hardware/protocol/gen2/handshake_record.h"
#include "services/hardware/protocol/gen2/link/handler.h"
#include "services/hardware/protocol/gen2/output.h"
#include "services/hardware/protocol/gen2/sequences.h"
#include "services/hardware/protocol/protocol.h"

namespace thraxel::gen2 {

// The life of one Initialize: fired by Close, and the meeting point of
// Initialize and its handshake task.
class ConnectionState {
 public:
  // A state already closed (a protocol that was never initialised).
  static std::shared_ptr<ConnectionState> NewClosed();

  // Fires the closed signal; wakes every task waiting on it.
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Waits until the signal fires (true) or the time passes (false).
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // The handshake task's outcome; Initialize waits for it or for the signal.
  void SetHandshakeResult(Status result);
  // The outcome, or nothing when the signal fired first.
  std::optional<Status> WaitHandshake() const;

 private:
  mutable MonitoredMutex mutex_;
  mutable std::condition_variable_any changed_;
  std::atomic<bool> fired_{false};
  std::optional<Status> handshakeResult_;
};

// Lets one port operation run at a time. Operations take seconds (a parameter
// clear up to 20 s), so the gate is a flag rather than a lock held throughout:
// the lock monitor would report it every second.
class OperationGate {
 public:
  class Hold {
   public:
    explicit Hold(OperationGate& gate) : gate_(&gate) { gate_->Enter(); }
    ~Hold() { gate_->Leave(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    OperationGate* gate_;
  };

 private:
  void Enter() {
    MonitoredLock guard(mutex_);
    free_.wait(mutex_, [&] { return !busy_; });
    busy_ = true;
  }
  void Leave() {
    {
      MonitoredLock guard(mutex_);
      busy_ = false;
    }
    free_.notify_one();
  }

  MonitoredMutex mutex_;
  std::condition_variable_any free_;
  bool busy_ = false;
};

// The gen2 board protocol over one serial port.
//
// Every Initialize opens the port (a Handler, one per opening), runs the
// handshake in a task of its own, and starts two threads for the connection:
// the run loop (fault codes, safety switch, the handler's errors, the 1 s
// heartbeat and the 25 ms timed-target scheduling, all timed inside the loop)
// and the sample task (sensor data into the input listeners). Close stops and
// joins them. Streaming starts in a short-lived task from SyncAllDone.
//
// Locks: `mutex_` guards the fields below it and is held while sinks are
// called, while the start-streaming and sequence-clearing answers are awaited
// and for the whole of SetOutputTargetSequence. `operations_` serialises the
// operations that open, reopen or close the port (Initialize, Reset, Identify,
// the parameter operations, firmware flashing), so that two of them never open
// the port at once; Close does not take it, so that it can interrupt them.
// Order: operations_, mutex_, then the handshake's and the outputs' locks.
class Gen2Protocol final : public protocol::Protocol {
 public:
  Gen2Protocol(std::string path, Gen2Options options);
  ~Gen2Protocol() override;

  Status ClearBoardParameters() override;
  Status ClearOutputTargetSequence() override;
  void Close() override;
  bool DataStreaming() override;
  Receiver<Error> Errors() override;
  std::vector<int> FaultCodes() override;
  Status FlashFirmware(std::optional<std::vector<uint8_t>> image) override;
  Result<std::vector<protocol::BoardParameter>> GetBoardParameters() override;
  protocol::HandshakePtr Handshake() override;
  Status Identify() override;
  Status Initialize() override;
  bool LimitSwitchState() override;
  std::shared_ptr<protocol::Output> Output(protocol::OutputID id) override;
  std::string Path() override { return path_; }
  Status Reset() override;
  Status SetBoardParameter(protocol::BoardParameter parameter) override;
  void SetInputListener(protocol::InputID id, std::shared_ptr<protocol::InputStream> sink) override;
  Status SetOutputProtocol(protocol::OutputID id, protocol::OutputProtocolType protocolType) override;
  Status SetOutputTarget(protocol::OutputTargetPtr target) override;
  Status SetOutputTargetSequence(std::vector<protocol::TimedOutputTargetPtr> sequence) override;
  void SyncAllDone() override;
  Status SyncClear() override;
  bool SyncNeeded() override;
  Receiver<Status> SyncSetTime(bool master, resources::TimePoint time) override;
  bool SyncSupported() override;
  std::shared_ptr<observer::Watcher> Watch() override;

 private:
  // ---- port (gen2_protocol.cpp)
  // Opens a new handler and waits the settle time. A handler still open is a
  // programming error.
  Status InitHandler();
  // The current handler (possibly closed), or nullptr.
  std::shared_ptr<Handler> CurrentHandler() const;
  // The current handler if it is open; else opens one, logging
  // "No handler, or closed. Initialising a new one.". `opened` tells which.
  Result<std::shared_ptr<Handler>> OpenHandlerIfNeeded(bool& opened);
  // Closes the current handler and opens a new one.
  Status ReconnectCom();
  // Forgets what the board of the closed connection said and did: outputs,
  // streaming, heartbeat, synchronisation, fault codes, safety switch, timed
  // targets. Requires the lock.
  void ForgetConnectionLocked();
  // Moves the connection's threads out for joining.
  std::vector<std::jthread> TakeTasksLocked();
  static void JoinTasks(std::vector<std::jthread> tasks);

  // ---- handshake (gen2_protocol.cpp)
  Status RunHandshake(Handler& h, HandshakeImpl& record, const ConnectionState& state);

  // ---- run loop and streaming (gen2_run_loop.cpp)
  void Run(std::shared_ptr<ConnectionState> state);
  void TakeSamples(std::shared_ptr<ConnectionState> state);
  void ProcessSensorData(const std::vector<decoder::SensorDataGroup>& groups);
  void ScheduleSequences(Handler& h, const std::vector<protocol::OutputID>& outputIds);
  // One heartbeat, up to three attempts. An error of the handler (offered
  // during the wait, or the one that closed it) ends it at once; it is also
  // put in `handlerError` when given.
  Status Beat(Handler& h, std::optional<Error>* handlerError);
  Status StartStreaming(const std::shared_ptr<ConnectionState>& state);
  // Stops the board's stream; `state` (may be null) ends the wait early when
  // its connection closes.
  Status StopStreaming(Handler& h, const ConnectionState* state);
  // Offers a runtime error on Errors without waiting; stops the heartbeat.
  void SendError(const std::string& text);

  // ---- firmware flashing (gen2_flash.cpp)
  // The built-in image for the handshake's expected firmware version.
  Result<std::vector<uint8_t>> GetExpectedFirmware();
  // Everything of FlashFirmware after the image checks; the caller closes.
  Status Flash(const std::vector<uint8_t>& image);
  // One chunk, filled with 0xFF to a multiple of 32 bytes, and its upgOk.
  Status SendFirmwarePacket(Handler& h, std::span<const uint8_t> bytes, bool last);
  // Makes every output of the board inactive (those of the handshake, else
  // those the board lists); fails when one is not acknowledged.
  Status CutOffOutputs(Handler& h);
  // Ends the current connection's tasks and forgets its state, leaving the
  // port open; returns the closed signal that now stands for the protocol.
  std::shared_ptr<ConnectionState> RetireConnection();

  // ---- clock synchronisation (gen2_sync.cpp)
  // Waits for the set-time task of an earlier SyncSetTime to end.
  void JoinSyncSetter();
  // The set-time steps of SyncSetTime on the handler `h`.
  Status SetTime(const std::shared_ptr<Handler>& h, bool master, resources::TimePoint time);

  const std::string path_;
  const Gen2Options options_;
  const std::shared_ptr<Channel<Error>> errors_;
  const std::shared_ptr<observer::Observable> observer_;

  OperationGate operations_;

  // Held while timed targets are taken for the board and sent to it, and while
  // the board's timed targets are cleared: an upload can never land after a
  // clear that has already been acknowledged. Taken before mutex_.
  MonitoredMutex sequenceIo_;
  mutable MonitoredMutex mutex_;
  bool dataStreaming_ = false;
  bool syncDone_ = false;
  std::shared_ptr<ConnectionState> closed_;
  std::shared_ptr<HandshakeImpl> hs_;
  // hs_'s output definitions, taken once when hs_ is stored.
  std::vector<protocol::OutputDefinitionPtr> hsOutputs_;
  std::shared_ptr<Handler> handler_;
  std::map<protocol::OutputID, std::shared_ptr<Gen2Output>> outputs_;
  std::unordered_map<protocol::InputID, std::shared_ptr<protocol::InputStream>> inputListeners_;
  bool heartBeat_ = false;
  std::vector<int> faults_;
  bool limitSwitchState_ = false;
  std::map<protocol::OutputID, TimedList> sequence_;
  std::map<protocol::OutputID, TimedList> sequenceLocal_;
  resources::TimePoint hwTimestamp_{};
  resources::TimePoint hwTimestampLastUpdated_{};
  // Threads of the current connection; joined by Close.
  std::jthread runLoop_;  // starts and joins the sample task
  std::jthread handshakeTask_;
  std::jthread streamStarter_;
  // The set-time task of the last SyncSetTime; joined by the next one, or as
  // the protocol is destroyed.
  std::jthread syncSetter_;
};

// The PC's wall-clock time.
resources::TimePoint WallClockNow();

}  // namespace thraxel::gen2
