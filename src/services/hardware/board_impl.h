#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"
#include "services/hardware/board.h"
#include "services/hardware/board_flags.h"
#include "services/hardware/board_tasks.h"
#include "services/hardware/protocol_factories.h"
#include "services/hardware/protocol_follower.h"

namespace thraxel::hardware {

// The one Board implementation, with the operations the hardware service and
// the synchronisation run use besides the Board interface.
//
// Life: created disconnected, without protocol, with the run-time error "new
// board" (shown only once the board leaves the disconnected state). A protocol
// is assigned by IdentifyAndConnect (serial ports), ConnectSimulated, or
// ConnectProtocol (external boards), or by FlashFirmware with flashing protocol
// 2 or 3. Each assigned protocol gets a relay of its change notifications and a
// monitor of its run-time errors (see ProtocolFollower); both end when the
// protocol is replaced or forgotten. An accepted run-time error forgets and
// closes the protocol: the board then shows the error, not ready and not
// disconnected, until SetDisconnected or a new protocol.
//
// Locking: the board's lock guards the flags and the protocol. It is held
// while forwarding output and input operations and the queries to the
// protocol and while the result of an Initialize is stored; it is never held
// while a protocol is closed, reset, initialised, flashed or identified (a
// gen2 Identify waits for the port's other operations), while a parameter
// operation runs, or while a file is read. Lock order: the hardware service's lock, then the board's, then the
// protocol's.
class BoardImpl final : public Board {
 public:
  BoardImpl(std::string path, ProtocolFactories factories);
  ~BoardImpl() override;
  BoardImpl(const BoardImpl&) = delete;
  BoardImpl& operator=(const BoardImpl&) = delete;

  // Board.
  bool Busy() override;
  Status ClearBoardParameters() override;
  Status ClearOutputTargetSequence() override;
  bool Connecting() override;
  std::string ConnectionError() override;
  bool Disconnected() override;
  std::vector<int> FaultCodes() override;
  std::string FirmwareFlashError() override;
  bool FirmwareFlashing() override;
  Status FlashFirmware(const std::string& customPath, FlashProtocol flashProtocol) override;
  Result<std::vector<protocol::BoardParameter>> GetBoardParameters() override;
  protocol::HandshakePtr Handshake() override;
  Status Identify() override;
  bool LimitSwitchState() override;
  std::shared_ptr<protocol::Output> Output(protocol::OutputID id) override;
  std::string Path() override;
  bool Ready() override;
  Status Reset() override;
  std::string RuntimeError() override;
  Status SetBoardParameter(protocol::BoardParameter parameter) override;
  Status SetInputListener(protocol::InputID id, std::shared_ptr<protocol::InputStream> sink) override;
  Status SetOutputProtocol(protocol::OutputID id, protocol::OutputProtocolType protocolType) override;
  Status SetOutputTarget(protocol::OutputTargetPtr target) override;
  Status SetOutputTargetSequence(std::vector<protocol::TimedOutputTargetPtr> sequence) override;
  std::optional<Error> SynchronisationError() override;
  bool Synchronized() override;
  bool Synchronizing() override;
  std::shared_ptr<observer::Watcher> Watch() override;

  // For the hardware service.

  // Serial ports: assigns a new serial protocol and connects. Failures are
  // logged. A busy board is left alone (its protocol is not replaced).
  void IdentifyAndConnect();
  // Simulated boards: assigns a new simulated protocol and connects; the first
  // failure is returned.
  Status ConnectSimulated();
  // Assigns `p` (an external board's protocol) and connects; the first failure
  // is returned.
  Status ConnectProtocol(protocol::ProtocolPtr p);
  // Starts connecting the current protocol.
  Status Connect();
  // Turns a run-time error into the board's state: refused while busy; else
  // the flags are cleared, the protocol is closed and forgotten, and `text` is
  // shown as the run-time error.
  Status SetRuntimeError(const std::string& text);
  // The port vanished (or a manual disconnect): refused while busy; else the
  // flags are cleared, the board is disconnected and its protocol closed and
  // forgotten.
  Status SetDisconnected();
  // Shows `error` as the connection error (the polling's retry limit).
  void SetConnectionError(Error error);

  // What the port polling reads, in one look.
  struct PollState {
    bool busy;
    bool ready;
    bool disconnected;
  };
  PollState ReadPollState();

  // For the synchronisation run.

  // Whether the current protocol synchronises; false without protocol.
  bool SyncSupported();
  // The protocol, when the board has a handshake, is ready and synchronises;
  // else nullptr.
  protocol::ProtocolPtr SyncCandidate();
  // Marks the board as part of a run (clears syncError and synced); false when
  // it is already part of one.
  bool StartSyncing();
  // Ends the run for this board: synced without error, else the error.
  void FinishSyncing(std::optional<Error> error);

 private:
  // These require the lock.
  Status ConnectLocked();
  void AssignLocked(MonitoredLock& guard, protocol::ProtocolPtr p);
  Status SetRuntimeErrorLocked(const std::string& text);
  // A run-time error from the monitor of `from`; ignored unless `from` is still
  // the board's protocol.
  Status ProtocolRuntimeError(const protocol::Protocol* from, const std::string& text);
  // Stops the current follower; it is joined once it has ended.
  void RetireFollowerLocked();
  // Clears the flags and the disconnected and resetting marks.
  void ClearForNewStateLocked();
  // Fails with `what` after the path when there is no protocol.
  Result<protocol::ProtocolPtr> ProtocolOrErrorLocked(const char* operation);

  void ConnectionTask(const protocol::ProtocolPtr& p);
  void FlashingTask(const protocol::ProtocolPtr& p, std::optional<std::vector<uint8_t>> image);
  // Ends flashing before it started: clears firmwareFlashing and notifies.
  Error RefuseFlash(std::string message);

  const std::string path_;
  const ProtocolFactories factories_;
  const std::shared_ptr<observer::Observable> observer_;

  MonitoredMutex mutex_;
  // Guarded by mutex_.
  BoardFlags flags_;
  protocol::ProtocolPtr protocol_;
  std::unique_ptr<ProtocolFollower> follower_;
  std::vector<std::unique_ptr<ProtocolFollower>> retired_;

  BoardTasks tasks_;
};

// A new disconnected board without protocol.
std::shared_ptr<BoardImpl> NewBoard(std::string path, ProtocolFactories factories = DefaultProtocolFactories());

}  // namespace thraxel::hardware
