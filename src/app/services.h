#pragma once

#include <memory>

#include "app/entry.h"
#include "managers/core/manager/manager.h"
#include "services/config/service.h"
#include "services/hardware/service.h"
#include "services/recording/service.h"
#include "services/signal/service.h"

namespace thraxel::app {

// Everything the start-up order creates, in creation order. Each service starts
// its own tasks in its constructor.
struct Services {
  std::shared_ptr<hardware::Service> hardware;
  std::shared_ptr<signal::Service> signal;
  std::shared_ptr<config::Service> config;
  std::shared_ptr<recording::Service> benchmark;
  core::ManagerPtr manager;
};

// Creates the services in their fixed order, then the core manager. A service
// that cannot start stops the process itself (the configuration service) or is
// reported here and ends the process with status 1 (the test service).
// Development builds switch developer mode on.
Services CreateServices(const Startup& startup);

}  // namespace thraxel::app
