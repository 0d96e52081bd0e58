/*
 * Runs the process's life: Start performs the start-up sequence and returns either a Startup or an
 * exit code. Run then creates the services, the presence listener and the API server, and waits
 * for a termination signal. After the signal, the server is stopped and waited for, and only then
 * are the diagnostics endpoint and the log file released, in that order.
 */
#include "app/entry.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/api_server.h"
#include "app/build_info.h"
#include "app/host_info.h"
#include "app/log_rotation.h"
#include "app/memory_release.h"
#include "app/services.h"
#include "app/startup_report.h"
#include "app/termination.h"
#include "resources/log.h"

namespace thraxel::app {
namespace {

// An outcome without a startup, which tells Run to exit with the given code.
StartOutcome Stop(int exitCode) {
  StartOutcome outcome;
  outcome.exitCode = exitCode;
  return outcome;
}

}  // namespace

void EnterBuildMode(Startup& startup) {
  if (startup.production) {
    LOG("PRODUCTION MODE");
    log::SetHeader(log::Header::kProduction);
    return;
  }
  LOG("DEVELOPMENT MODE");
  // Only development builds open the diagnostics endpoint.
  startup.diagnostics = StartDiagnostics();
  log::SetHeader(log::Header::kDevelopment);
}

StartOutcome Start(const std::vector<std::string>& args, std::string_view programName) {
  LogBanner(Version());

  std::string workingDirectory;
  std::error_code error;
  // The error_code overload reports failure instead of throwing; the working directory then stays
  // empty.
  auto cwd = std::filesystem::current_path(error);
  if (error) {
    LOG("Cannot get full path: {}", error.message());
  } else {
    workingDirectory = cwd.string();
  }

  // The working directory serves as the default userPath.
  FlagParse parse = ParseFlags(args, workingDirectory, programName);
  if (parse.outcome != FlagParse::Outcome::kOk) {
    std::fputs(parse.output.c_str(), stderr);
    std::fflush(stderr);
    return Stop(parse.exitCode);
  }

  Startup startup;
  startup.flags = std::move(parse.flags);
  startup.production = IsProductionBuild();

  // Logging goes to a rotated file only when userPath differs from the working directory;
  // otherwise it stays on standard error.
  if (startup.flags.userPath != workingDirectory) {
    auto file = RotateAndOpenLog(startup.flags.userPath);
    if (!file.ok()) {
      LOG("{}", file.Message());
      return Stop(1);
    }
    startup.logFile = *file;
  }

  LogArguments(startup.flags);
  EnterBuildMode(startup);

  if (auto status = LogRuntimeVersion(); !status.ok()) {
    LOG("{}", status.Message());
    CloseLog(startup);
    // The log file is closed before exiting with status 2, so the error message is flushed to it.
    return Stop(2);
  }

  LogTime();
  LogHostInfo();

  StartOutcome outcome;
  outcome.startup = std::move(startup);
  return outcome;
}

void CloseLog(Startup& startup) {
  if (startup.logFile == nullptr) return;
  log::Logger()->flush();
  log::RedirectToStderr();
  std::fclose(startup.logFile);
  startup.logFile = nullptr;
}

int Run(int argc, char** argv) {
  MemoryRelease::ConfigureAllocator();
  InstallTerminationHandlers();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Falls back to a fixed name when argv has no program name.
  StartOutcome outcome = Start(args, argc > 0 ? argv[0] : "thraxel-core");
  if (!outcome.startup) return outcome.exitCode;
  Startup& startup = *outcome.startup;

  Services services = CreateServices(startup);
  // The presence listener lives on Run's stack and is handed to the server by reference, so it
  // must outlast the server's stop below.
  ManagerPresence clients(services.manager);
  auto server = StartApiServer(startup, clients, services.manager);
  const MemoryRelease memoryRelease(Scheduler::Shared());
  LOG("Start-up report done, waiting to be terminated");

  // Nothing stops the server but a termination signal: the client presence
  // rules end the process themselves.
  WaitForTermination();
  server->Stop();
  // Waiting for the server to close first lets its final messages still reach the log file.
  server->Closed().Wait();
  LOG("Exiting");
  startup.diagnostics.reset();
  CloseLog(startup);
  return 0;
}

}  // namespace thraxel::app
