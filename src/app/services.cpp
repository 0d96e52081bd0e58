#include "app/services.h"

namespace thraxel::app {

Services CreateServices(const Startup& startup) {
  Services services;
  services.signal = signal::NewService();
  // A configuration file that cannot be loaded stops the process here.
  services.config = config::NewService(startup.flags.userPath);
  return services;
}

}  // namespace thraxel::app
