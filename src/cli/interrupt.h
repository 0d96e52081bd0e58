#pragma once

#include <chrono>

namespace thraxel::cli {

// Ctrl-C and SIGTERM set a flag instead of ending the program, so that every
// command can make its outputs inactive before it exits.
void InstallInterruptHandlers();
bool Interrupted();
// Sleeps for `d`, or less when interrupted. False when interrupted.
bool SleepUnlessInterrupted(std::chrono::milliseconds d);

}  // namespace thraxel::cli
