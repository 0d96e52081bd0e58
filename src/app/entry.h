#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics_server.h"
#include "app/flags.h"

namespace thraxel::app {

// What the entry hands to the rest of the start-up.
struct Startup {
  Flags flags;
  bool production = false;
  // The open log file, or nullptr when everything logs to standard error.
  std::FILE* logFile = nullptr;
  // Development builds: the diagnostics endpoint (nullptr when it could not listen).
  std::unique_ptr<DiagnosticsServer> diagnostics;

  // Development builds are always headless.
  bool EffectiveHeadless() const { return flags.headless || !production; }
};

// Either the start-up went through, or the process must end with exitCode.
struct StartOutcome {
  std::optional<Startup> startup;
  int exitCode = 0;
};

// The start-up sequence: banner, working directory, flags, log rotation (when
// userPath is not the working directory), argument listing, build mode and log
// header, runtime version check, time, host information. `args` are the
// arguments after the program name. Usage and flag errors go to standard error.
StartOutcome Start(const std::vector<std::string>& args, std::string_view programName);

// Logs the build mode and switches the log header to the production or the
// development form; a development build also starts the diagnostics endpoint.
void EnterBuildMode(Startup& startup);

// Sends the log back to standard error and closes the log file, if any.
void CloseLog(Startup& startup);

// The process: start-up, the services, the API server; then serve until SIGTERM
// or SIGINT stops the server. Returns the exit status.
int Run(int argc, char** argv);

}  // namespace thraxel::app
