#pragma once

namespace thraxel::app {

// Catches SIGTERM and SIGINT from now on (whatever thread receives them); call
// before any other thread exists.
void InstallTerminationHandlers();

// Blocks until SIGTERM or SIGINT arrives (or has arrived since the handlers were
// installed). Returns the signal number.
int WaitForTermination();

}  // namespace thraxel::app
