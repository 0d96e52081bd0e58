#pragma once

#include <memory>
#include <string>
#include <vector>

#include "managers/core/io/events.h"
#include "managers/core/io/input.h"
#include "managers/core/io/output.h"
#include "resources/error.h"
#include "resources/observer/observable.h"
#include "services/hardware/board.h"

namespace thraxel {
class Scheduler;
}
namespace thraxel::config {
class Service;
}
namespace thraxel::recording {
class Service;
}
namespace thraxel::signal {
class Service;
}

namespace thraxel::core {

class TransformationsManager;

// The core's view of one hardware board, for as long as the process runs.
// While the board is ready it holds one core input per input definition and
// one core output per output definition of the board's handshake; they are
// created when the board becomes ready and closed and dropped when it stops
// being ready. Safe to call from any task.
class Board {
 public:
  virtual ~Board() = default;

  virtual hardware::BoardPtr Hardware() const = 0;
  virtual std::string Path() const = 0;
  // Readiness as of the last handling of a hardware-board change.
  virtual bool Ready() const = 0;

  // Ordered by number.
  virtual std::vector<InputPtr> Inputs() const = 0;
  virtual std::vector<OutputPtr> Outputs() const = 0;
  // nullptr when the board has no such input or output now.
  virtual InputPtr Input(protocol::InputID number) const = 0;
  virtual OutputPtr Output(protocol::OutputID number) const = 0;

  // The outputs that a cutoff would drive to their cutoff targets (see
  // Output::Activated), collected under the board's lock; empty while the
  // board is not ready.
  virtual std::vector<OutputPtr> ActivatedOutputs() const = 0;
  // Clears the board's action sequence under the board's lock.
  virtual Status ClearOutputTargetSequence() = 0;

  // Notified after each handling of a hardware-board change.
  virtual std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) = 0;
};

using BoardPtr = std::shared_ptr<Board>;

struct BoardCollaborators {
  std::shared_ptr<signal::Service> signals;
  std::shared_ptr<config::Service> config;
  std::shared_ptr<recording::Service> tests;
  std::shared_ptr<TransformationsManager> transformations;
  std::shared_ptr<IoListener> powertrains;  // may be null
  std::shared_ptr<ChangeSink> changes;      // may be null
  Scheduler* scheduler = nullptr;           // null: the shared scheduler
};

// Makes the core board and starts following the hardware board.
BoardPtr NewBoard(hardware::BoardPtr hardwareBoard, BoardCollaborators collaborators);

}  // namespace thraxel::core
