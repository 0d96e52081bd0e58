#pragma once

#include <memory>

#include "app/entry.h"
#include "services/config/service.h"
#include "services/signal/service.h"

namespace thraxel::app {

// Everything the start-up order creates, in creation order. Each service starts
// its own tasks in its constructor.
struct Services {
  std::shared_ptr<signal::Service> signal;
  std::shared_ptr<config::Service> config;
};

// Creates the services in their fixed order. A service that cannot start stops
// the process itself (the configuration service) or is reported here.
Services CreateServices(const Startup& startup);

}  // namespace thraxel::app
