#include "app/services.h"

#include <utility>

#include "resources/log.h"

namespace thraxel::app {

Services CreateServices(const Startup& startup) {
  Services services;
  services.hardware = hardware::NewService();
  services.signal = signal::NewService();
  // A configuration file that cannot be loaded stops the process here.
  services.config = config::NewService(startup.flags.userPath);
  auto benchmarks = recording::NewService(startup.flags.userPath);
  if (!benchmarks.ok()) log::Fatal("Could not start benchmark service with error: " + benchmarks.Message());
  services.benchmark = std::move(*benchmarks);
  return services;
}

}  // namespace thraxel::app
