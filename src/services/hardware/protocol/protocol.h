#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resources/error.h"
#include "resources/observer/observable.h"
#include "resources/receiver.h"
#include "resources/sample.h"
#include "services/hardware/protocol/board_parameter.h"
#include "services/hardware/protocol/definitions.h"
#include "services/hardware/protocol/handshake.h"
#include "services/hardware/protocol/input_stream.h"
#include "services/hardware/protocol/output.h"
#include "services/hardware/protocol/output_target.h"
#include "services/hardware/protocol/types.h"

// The board protocol contract: how the hardware board layer connects to one
// board, learns what it offers, receives its samples, drives its outputs and
// reads or writes its parameters. Three implementations exist: the serial gen2
// protocol, the simulated board and the external board fed through the API.
// Everything above the hardware board layer sees boards only through these
// interfaces.
//
// Life cycle: a Protocol is created closed. The board assigns it and calls
// Initialize; after Reset, FlashFirmware or Close it calls Initialize again on
// the same object. While connected, the implementation delivers each sample by
// calling the registered InputStream's Write with the sample's wall-clock time,
// active flag and value, and keeps each Output up to date. A run-time error is
// reported on Errors; the board answers it by closing the protocol.
//
// Concurrency: every operation may be called from any task, also concurrently;
// each implementation guards its own state with its own MonitoredMutex. Sample
// sinks are called from the implementation's receiving task, possibly with the
// protocol's lock held (gen2 and the simulated board do): a sink returns
// quickly and never calls back into the protocol. Lock order: the protocol's
// lock before the locks of its handshake and its outputs.
//
// Errors are values carrying one short English message; run-time errors on
// Errors begin with the board's path and ": ".
namespace thraxel::protocol {

class Protocol {
 public:
  virtual ~Protocol() = default;

  // Erases the parameters the board stores. gen2 stops streaming first and
  // waits up to 20 s for the board's confirmation.
  virtual Status ClearBoardParameters() = 0;

  // Drops every pending timed target, locally and on the board.
  virtual Status ClearOutputTargetSequence() = 0;

  // Ends the connection: stops the implementation's tasks, releases the port,
  // wakes every task waiting on the connection and notifies the watchers.
  // Calling it again, or on an object never initialised, leaves it closed.
  // Afterwards Initialize may connect again. gen2 then reports no handshake;
  // the simulated and external boards report a fresh, empty one.
  virtual void Close() = 0;

  // Whether the board currently streams samples. Informational only.
  virtual bool DataStreaming() = 0;

  // Run-time errors after connection (lost heartbeat, lost port, failed
  // sequence upload...). The board listens on it (Receiver::Listen) while the
  // protocol is assigned, so an error sent then is always taken. gen2 offers
  // each error without waiting and drops it when nobody listens; the simulated
  // and external boards wait until it is taken. The same stream is returned for the life of the object.
  virtual Receiver<Error> Errors() = 0;

  // The fault codes the board last reported; empty when none or when the board
  // has no fault reporting.
  virtual std::vector<int> FaultCodes() = 0;

  // Writes `image` into the board; with no image, the firmware the protocol
  // ships for the handshake's ExpectedFirmwareVersion. When it returns,
  // successful or not, the connection is closed (gen2 keeps it only when it
  // refuses the image before the transfer starts); the board connects again
  // with Initialize.
  virtual Status FlashFirmware(std::optional<std::vector<uint8_t>> image) = 0;

  // Reads the board's parameter store, in no particular order. Works also
  // while the protocol is not connected.
  virtual Result<std::vector<BoardParameter>> GetBoardParameters() = 0;

  // The result of the last successful Initialize; nullptr before it (and for
  // gen2 after Close).
  virtual HandshakePtr Handshake() = 0;

  // Makes the physical board show itself to the operator.
  virtual Status Identify() = 0;

  // Opens the connection (closing a previous one first), identifies the board,
  // reads its definitions and brings it into a state where outputs can be
  // driven. On success Handshake is complete and the board is ready. On
  // failure the error's text becomes the board's connection error.
  virtual Status Initialize() = 0;

  // The latest state of the board's safety switch; false for boards without.
  virtual bool LimitSwitchState() = 0;

  // The live output with that number; nullptr for a number the handshake does
  // not list.
  virtual std::shared_ptr<protocol::Output> Output(OutputID id) = 0;

  // The serial port name, or "simulated_" / "external_" followed by a number.
  virtual std::string Path() = 0;

  // Restarts the board. When it returns the connection is closed; the board
  // connects again with Initialize.
  virtual Status Reset() = 0;

  // Stores one parameter on the board.
  virtual Status SetBoardParameter(BoardParameter parameter) = 0;

  // Registers the sink for one input's samples, replacing the previous one
  // (nullptr removes it). Samples of inputs without a sink are dropped.
  virtual void SetInputListener(InputID id, std::shared_ptr<InputStream> sink) = 0;

  // Switches the output to a protocol it supports (OutputProtocolType::Unknown is
  // refused and changes nothing). Pending timed targets are dropped, and the
  // output's target becomes inactive at that protocol's Default value with no
  // rate limit.
  virtual Status SetOutputProtocol(OutputID id, OutputProtocolType protocol) = 0;

  // Applies a target to the output target->OutputID() now. Pending timed
  // targets are dropped. On success the output's Target is `target` and its
  // watchers are notified.
  virtual Status SetOutputTarget(OutputTargetPtr target) = 0;

  // Appends timed targets, in order, to their outputs' pending sequences, to be
  // applied at their timestamps. Each entry must be in the future, name an
  // existing output whose current target is active, and come at least 1 ms
  // after the output's last pending entry. The first failing entry ends the
  // call; entries appended before it stay pending.
  virtual Status SetOutputTargetSequence(std::vector<TimedOutputTargetPtr> sequence) = 0;

  // Called on every board of a synchronisation run once all of them are
  // synchronised; gen2 then starts streaming.
  virtual void SyncAllDone() = 0;

  // Leaves any previous synchronisation state.
  virtual Status SyncClear() = 0;

  // Whether the board is connected but not yet synchronised. Informational.
  virtual bool SyncNeeded() = 0;

  // Starts setting the board's clock to `time` as master or slave of the sync
  // link and returns at once. Exactly one value arrives on the returned stream:
  // success or the error. The stream has room for that value, so the setting
  // task ends even when nobody reads it.
  virtual Receiver<Status> SyncSetTime(bool master, resources::TimePoint time) = 0;

  // Whether the four Sync operations may be called. False for the simulated
  // and external boards, which never receive them.
  virtual bool SyncSupported() = 0;

  // Change notifications for the protocol's state (limit switch, fault codes,
  // closing).
  virtual std::shared_ptr<observer::Watcher> Watch() = 0;
};

using ProtocolPtr = std::shared_ptr<Protocol>;

}  // namespace thraxel::protocol
