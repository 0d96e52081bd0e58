#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resources/error.h"
#include "resources/observer/observable.h"
#include "services/hardware/protocol/protocol.h"

namespace thraxel::hardware {

// The protocol a firmware flash runs with (the API's numbers). A number without
// an enumerator is refused by FlashFirmware.
enum class FlashProtocol : int32_t {
  Current = 0,    // the board's current protocol
  Gen2 = 2,       // a new serial (gen2) protocol
  Simulated = 3,  // a new simulated protocol
};

// One physical or virtual board, for as long as the process runs: what the core
// manager and the API see of it. The board owns its current protocol, connects
// and reconnects it, keeps the status flags shown for every board, and runs at
// most one long operation (connecting, resetting, flashing, synchronising) at a
// time. Every operation is safe from any task.
//
// Failures are errors whose messages begin with the board's path and ": ".
class Board {
 public:
  virtual ~Board() = default;

  // A long operation is running: flashing, connecting, synchronising or
  // resetting. Each of them refuses to start on a busy board.
  virtual bool Busy() = 0;
  // Erases the parameters the board stores (may take 20 s on a serial board).
  virtual Status ClearBoardParameters() = 0;
  virtual Status ClearOutputTargetSequence() = 0;
  // An Initialize of the protocol is running.
  virtual bool Connecting() = 0;
  // Text of the last connection failure, or "".
  virtual std::string ConnectionError() = 0;
  // Not connected and not being connected.
  virtual bool Disconnected() = 0;
  virtual std::vector<int> FaultCodes() = 0;
  // Text of the last firmware flash failure, or "".
  virtual std::string FirmwareFlashError() = 0;
  virtual bool FirmwareFlashing() = 0;
  // Starts flashing firmware and returns at once; progress shows in the flags.
  // `flashProtocol` selects the flashing protocol. `customPath` names a
  // firmware file, or is empty for the protocol's own firmware.
  virtual Status FlashFirmware(const std::string& customPath, FlashProtocol flashProtocol) = 0;
  virtual Result<std::vector<protocol::BoardParameter>> GetBoardParameters() = 0;
  // What the board told when it connected; nullptr without a protocol.
  virtual protocol::HandshakePtr Handshake() = 0;
  // Makes the board show itself to the operator.
  virtual Status Identify() = 0;
  virtual bool LimitSwitchState() = 0;
  virtual std::shared_ptr<protocol::Output> Output(protocol::OutputID id) = 0;
  // The port name, or "simulated_" / "external_" followed by a number.
  virtual std::string Path() = 0;
  // The last connection succeeded.
  virtual bool Ready() = 0;
  // Restarts the board, then connects it again by itself.
  virtual Status Reset() = 0;
  // The last run-time error; "" while the board is disconnected.
  virtual std::string RuntimeError() = 0;
  virtual Status SetBoardParameter(protocol::BoardParameter parameter) = 0;
  virtual Status SetInputListener(protocol::InputID id, std::shared_ptr<protocol::InputStream> sink) = 0;
  virtual Status SetOutputProtocol(protocol::OutputID id, protocol::OutputProtocolType protocolType) = 0;
  virtual Status SetOutputTarget(protocol::OutputTargetPtr target) = 0;
  virtual Status SetOutputTargetSequence(std::vector<protocol::TimedOutputTargetPtr> sequence) = 0;
  // The result of the last synchronisation run: the error, or none.
  virtual std::optional<Error> SynchronisationError() = 0;
  // The last synchronisation run succeeded; always true for a board whose
  // protocol does not synchronise (simulated, external), false without protocol.
  virtual bool Synchronized() = 0;
  // A synchronisation run includes this board.
  virtual bool Synchronizing() = 0;
  // Notified on every change of the board's state, including every change its
  // protocol reports. Maximum rate 0, alias "hardwareBoard".
  virtual std::shared_ptr<observer::Watcher> Watch() = 0;
};

using BoardPtr = std::shared_ptr<Board>;

}  // namespace thraxel::hardware
