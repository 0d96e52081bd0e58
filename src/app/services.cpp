/*
 * Builds the process's services in a fixed order and wires them into the core manager. Hardware,
 * signal, configuration and recording services come first, because the transformations manager and
 * the powertrains factory take them. The manager then receives them all through ManagerOptions.
 */
#include "app/services.h"

#include <utility>

#include "managers/core/io/board.h"
#include "managers/core/manager/new_manager.h"
#include "managers/core/powertrains/manager.h"
#include "managers/core/transformations/manager.h"
#include "resources/log.h"
#include "services/config/settings.h"

namespace thraxel::app {

Services CreateServices(const Startup& startup) {
  Services services;
  services.hardware = hardware::NewService();
  services.signal = signal::NewService();
  // A configuration file that cannot be loaded stops the process here.
  services.config = config::NewService(startup.flags.userPath);
  auto benchmarks = recording::NewService(startup.flags.userPath);
  // Unlike the configuration service, this failure is reported here and ends the process.
  if (!benchmarks.ok()) log::Fatal("Could not start benchmark service with error: " + benchmarks.Message());
  services.benchmark = std::move(*benchmarks);

  core::ManagerOptions options;
  options.hardware = services.hardware;
  options.signals = services.signal;
  options.config = services.config;
  options.tests = services.benchmark;
  options.transformations =
      core::NewTransformationsManager(services.config, services.hardware, services.signal, services.benchmark);
  options.newBoard = core::NewBoard;
  // The factory captures shared pointers, so each powertrains manager created later keeps these
  // services alive.
  options.newPowertrains = [signals = services.signal, config = services.config, tests = services.benchmark,
                            transformations = options.transformations](core::PowertrainsOptions powertrains) {
    return core::NewPowertrainsManager(signals, config, tests, transformations, std::move(powertrains));
  };
  services.manager = core::NewManager(std::move(options));
  // The result of switching developer mode on is discarded; start-up goes on either way.
  if (!startup.production) (void)services.manager->SetDeveloper(true, config::DeveloperPassword());
  return services;
}

}  // namespace thraxel::app
