#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "resources/error.h"
#include "resources/receiver.h"
#include "resources/sample.h"
#include "services/hardware/board.h"
#include "services/hardware/protocol/definitions.h"
#include "services/hardware/protocol/external/external.h"
#include "services/hardware/protocol_factories.h"
#include "services/hardware/serial/port_lister.h"

namespace thraxel::hardware {

// The hardware service owns every board of the process: one per serial port
// ever seen, per simulated board and per external board. Boards are never
// removed.
//
// Its tasks, started by NewService and ended by its destructor:
// - the port polling (every second): a board for every port not seen before,
//   connected with the gen2 protocol; boards whose port vanished are marked
//   disconnected;
// - the synchronisation task: when a board that synchronises becomes ready or
//   stops being ready (or on SyncTimestamps) it waits a second and until no
//   board is busy, then synchronises the clocks of all ready gen2 boards and
//   starts their streaming;
// - one follower per board (a subscription on the shared scheduler, no thread
//   of its own), which requests those synchronisation runs.
//
// Every operation is safe from any task. Lock order: the service's lock, then
// a board's.
class Service {
 public:
  virtual ~Service() = default;

  // Announcements of new boards, for the core manager. A board that nobody
  // takes within 1 s is not announced ("Timeout while sending to boardCreated
  // channel." in the log).
  virtual Receiver<BoardPtr> BoardCreated() = 0;
  // Every board, in no particular order.
  virtual std::vector<BoardPtr> Boards() = 0;
  // Creates the board "simulated_<n>" and connects it; a failure is logged.
  virtual void ConnectSimulated() = 0;
  // Creates the board "external_<n>" with the client's definitions, connects it
  // and returns it once it is ready.
  virtual Result<BoardPtr> CreateExternalBoard(std::vector<protocol::InputDefinitionPtr> inputs,
                                               std::vector<protocol::OutputDefinitionPtr> outputs,
                                               const std::string& displayName, const std::string& modelNumber,
                                               const std::string& serialNumber) = 0;
  // Marks the board disconnected (its protocol is closed).
  virtual Status Disconnect(const std::string& path) = 0;
  virtual Status Identify(const std::string& path) = 0;
  virtual Status Reset(const std::string& path) = 0;
  // Requests a synchronisation run.
  virtual Status SyncTimestamps() = 0;
  // Hands a sample from the client to an external board's input.
  virtual Status WriteExternalSample(const resources::InputID& id, resources::TimePoint time, bool active,
                                     float value) = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// What the service is built from, and its pauses. The defaults are the
// process's; tests list their own ports, make their own protocols and shorten
// the waits.
struct ServiceOptions {
  // Lists the serial ports; null: the system's ports plus THRAXEL_EXTRA_PORTS.
  std::shared_ptr<serial::PortLister> ports;
  ProtocolFactories factories = DefaultProtocolFactories();
  external::Delays externalDelays{};
  std::chrono::milliseconds pollPeriod{1000};
  // How often the synchronisation task looks for a request, and re-checks
  // whether a board is still busy.
  std::chrono::milliseconds syncCheckPeriod{100};
  // From a request to the run.
  std::chrono::milliseconds syncDelay{1000};
  // Within a run, from marking the boards to the first commands.
  std::chrono::milliseconds syncStartPause{1000};
  // For each board's set-time result; a board's own waits end far sooner.
  std::chrono::milliseconds syncResultTimeout{5000};
  // For the core manager to take an announced board.
  std::chrono::milliseconds announceTimeout{1000};
  // For a new external board to become ready.
  std::chrono::milliseconds externalReadyTimeout{10000};
};

// Logs "Initializing hardware service" and starts the service's tasks.
ServicePtr NewService();
ServicePtr NewService(ServiceOptions options);

}  // namespace thraxel::hardware
