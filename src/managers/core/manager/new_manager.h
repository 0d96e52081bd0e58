#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "managers/core/io/board.h"
#include "managers/core/manager/manager.h"
#include "managers/core/powertrains/manager.h"
#include "managers/core/transformations/manager.h"
#include "services/config/service.h"
#include "services/hardware/service.h"
#include "services/recording/service.h"
#include "services/signal/service.h"

namespace thraxel {
class Scheduler;
}

namespace thraxel::core {

using BoardFactory = std::function<BoardPtr(hardware::BoardPtr, BoardCollaborators)>;
using PowertrainsFactory = std::function<std::shared_ptr<PowertrainsManager>(PowertrainsOptions)>;

// What the manager is built from. The services and the transformations manager
// are required; the rest have the process's defaults.
struct ManagerOptions {
  hardware::ServicePtr hardware;
  std::shared_ptr<signal::Service> signals;
  std::shared_ptr<config::Service> config;
  std::shared_ptr<recording::Service> tests;
  std::shared_ptr<TransformationsManager> transformations;
  // Makes the core board of each hardware board (core::NewBoard in the
  // process). Required.
  BoardFactory newBoard;
  // Makes the powertrains manager with the manager's own callbacks filled in;
  // null: no powertrains (every powertrain operation fails).
  PowertrainsFactory newPowertrains;
  // The developer-mode password; null: the process setting.
  std::function<std::string()> developerPassword;
  // Wall-clock time for action sequences; null: the system clock.
  std::function<resources::TimePoint()> now;
  Scheduler* scheduler = nullptr;  // null: the shared scheduler
  // The cutoff poll, the sequence-end check and the recording feed. Zero starts
  // none of them (tests call PollNow instead).
  std::chrono::milliseconds pollPeriod{10};
  // A tripped fuse wakes the cutoff check at once, besides the poll.
  bool checkOnFuseTrip = true;
  // How long CreateExternalBoard waits for the board's inputs and outputs, and
  // how often it looks.
  std::chrono::milliseconds externalWaitLimit{10000};
  std::chrono::milliseconds externalPollPeriod{10};
};

// Logs "Initializing core manager", makes the state, the powertrains and the
// watches, sets the signals' filter to 1 Hz, and starts the manager's tasks:
// the main loop (one thread: it hands values to the watches, which may wait up
// to 1 s), a worker that applies cutoffs and clears sequences (both wait for
// boards), a worker that hands samples to the recorder (file I/O), and the
// 100 Hz polls and followers on the scheduler. Boards the hardware service
// already has are taken at once; later ones as it announces them.
ManagerPtr NewManager(ManagerOptions options);

}  // namespace thraxel::core
