// gen2-board-emulator: a gen2 board on a pseudo-terminal (or a serial device),
// for running the Core, its tests and its clients without the stand's boards.
//
// The first line on standard output is the device the Core should open (the
// pseudo-terminal; --link names it too); the board's log goes to standard
// error. Lines typed on standard input are fault script commands (try "help").

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "resources/log.h"
#include "tools/gen2-board-emulator/config_json.h"
#include "tools/gen2-board-emulator/emulator.h"
#include "tools/gen2-board-emulator/script_command.h"

namespace {

using namespace thraxel;
using namespace thraxel::emulator;

// The usage text, printed to standard output for --help and to standard error after every usage
// error.
constexpr std::string_view kUsage = R"(Usage: gen2-board-emulator [options]

Emulates a gen2 measurement and driver board on a new pseudo-terminal and
prints the path the Core should open.

  --config FILE             board description (JSON, see the README); the
                            options below override it
  --device PATH             serve this serial device instead of a new
                            pseudo-terminal
  --link PATH               keep a symbolic link PATH to the pseudo-terminal
  --serial HEX|none         serial number (up to 8 hex digits); none: no
                            serial-number parameter
  --name TEXT               display name
  --model TEXT              model number (empty: the Core does not recognise
                            the board)
  --firmware X.Y.Z          main-program version (the Core wants 1.0.0)
  --bootloader X.Y.Z        bootloader version
  --flashed-firmware X.Y.Z  main-program version after a complete flash
  --start-in main|bootloader
  --sample-rate HZ|max      sensor-data groups per second
  --groups-per-message N    groups per sensor-data message (0: ~10 ms of data)
  --page-size BYTES         largest page of the parameter, input and output lists
  --sync OUTCOME            succeed, fail, silent, fail-as-master, fail-as-slave
  --fault LINE              an answer fault, e.g. "drop msgAppCmdHeartbeat
                            count=all" (repeatable)
  --script MS:LINE          run a script command MS milliseconds after the
                            start, e.g. "5000:vanish for=2000 in=bootloader"
                            (repeatable)
  --reenumerate             the port goes away and comes back at each restart
                            of the board (use with --link)
  --no-line-pacing          send as fast as the port takes the bytes
  --no-console              do not read commands from standard input
  --print-config            print the resulting description as JSON and exit
  --help                    this text
)";

// Everything the command line decides: the board description, the port to serve, and two switches
// that only main acts on.
struct Options {
  BoardConfig config = DefaultBoardConfig();
  PortOptions port;
  bool console = true;
  bool printConfig = false;
};

// Prints the message and the usage text to standard error and yields exit status 2, which
// ParseOptions hands back to main as its stop value.
int UsageError(const std::string& message) {
  std::cerr << "gen2-board-emulator: " << message << "\n\n" << kUsage;
  return 2;
}

// Parses the command line; an exit status when the program should stop.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The configuration file first, so that the other options override it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      if (i + 1 >= args.size()) return UsageError("--config needs a file");
      auto config = LoadConfigFile(args[i + 1]);
      if (!config) return UsageError(config.Message());
      // With several --config options the last file read wins, and each one replaces the whole
      // description.
      o.config = *config;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as this option's value and moves `i` past it, so the loop does not
    // read it as an option; nullopt when the option is the last argument.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // Parses a version into `out`; the result is set only on failure, so the caller stores it in
    // `failed` and stops after the if-chain.
    auto version = [&](Version& out) -> std::optional<int> {
      auto v = value();
      if (!v) return UsageError(a + " needs a version");
      auto parsed = ParseVersion(*v);
      if (!parsed) return UsageError(parsed.Message());
      out = *parsed;
      return std::nullopt;
    };
    std::optional<int> failed;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--config") {
      // The file was already read in the first pass; only its name is skipped here.
      ++i;
    } else if (a == "--device") {
      auto v = value();
      if (!v) return UsageError("--device needs a path");
      o.port.device = *v;
    } else if (a == "--link") {
      auto v = value();
      if (!v) return UsageError("--link needs a path");
      o.port.link = *v;
    } else if (a == "--serial") {
      auto v = value();
      if (!v) return UsageError("--serial needs a value");
      if (*v == "none") {
        o.config.serialNumber.reset();
      } else {
        // The serial number goes through the JSON parser on top of the current description, so it
        // gets the same checks as in a file and the other fields are kept.
        auto c = ParseConfigJson("{\"serialNumber\": \"" + *v + "\"}", o.config);
        if (!c) return UsageError(c.Message());
        o.config = *c;
      }
    } else if (a == "--name") {
      auto v = value();
      if (!v) return UsageError("--name needs a text");
      o.config.displayName = *v;
    } else if (a == "--model") {
      auto v = value();
      if (!v) return UsageError("--model needs a text");
      o.config.modelNumber = *v;
    } else if (a == "--firmware") {
      failed = version(o.config.firmware);
    } else if (a == "--bootloader") {
      failed = version(o.config.bootloader);
    } else if (a == "--flashed-firmware") {
      failed = version(o.config.flashedFirmware);
    } else if (a == "--start-in") {
      auto v = value();
      if (!v) return UsageError("--start-in needs main or bootloader");
      auto p = ParseProgram(*v);
      if (!p) return UsageError(p.Message());
      o.config.startIn = *p;
    } else if (a == "--sample-rate") {
      auto v = value();
      if (!v) return UsageError("--sample-rate needs a rate");
      if (*v == "max") {
        // "max" is stored as rate 0.
        o.config.sampleRateHz = 0;
      } else {
        char* end = nullptr;
        const double rate = std::strtod(v->c_str(), &end);
        // The whole text must be a number greater than zero, and !(rate > 0) also rejects NaN:
        // "1e3" gives 1000, while "100Hz" fails because `end` stops at 'H'.
        if (end == v->c_str() || *end != '\0' || !(rate > 0)) return UsageError("--sample-rate: expected Hz or max");
        o.config.sampleRateHz = rate;
      }
    } else if (a == "--groups-per-message" || a == "--page-size") {
      auto v = value();
      if (!v) return UsageError(a + " needs a number");
      const std::string key = a == "--page-size" ? "pageSize" : "groupsPerMessage";
      // As with --serial, the value goes through ParseConfigJson as a JSON string on top of the
      // current description.
      auto c = ParseConfigJson("{\"" + key + "\": \"" + *v + "\"}", o.config);
      if (!c) return UsageError(c.Message());
      o.config = *c;
    } else if (a == "--sync") {
      auto v = value();
      if (!v) return UsageError("--sync needs an outcome");
      auto s = ParseSyncOutcome(*v);
      if (!s) return UsageError(s.Message());
      o.config.sync = *s;
    } else if (a == "--fault") {
      auto v = value();
      if (!v) return UsageError("--fault needs a line");
      auto c = ParseScriptCommand(*v);
      if (!c) return UsageError("--fault: " + c.Message());
      // Any script line parses here, but only the answer-fault verbs are accepted; "vanish" or
      // "status" is rejected.
      if (c->kind != ScriptCommand::Kind::kFault) return UsageError("--fault: expected drop, delay, corrupt or garble");
      o.config.faults.push_back(c->fault);
    } else if (a == "--script") {
      auto v = value();
      const auto colon = v ? v->find(':') : std::string::npos;
      if (colon == std::string::npos) return UsageError("--script needs MS:LINE");
      char* end = nullptr;
      const long ms = std::strtol(v->c_str(), &end, 10);
      // The number must end exactly at the first colon: "5000:vanish for=2000" gives 5000 ms and
      // the command "vanish for=2000", while "5s:drop any" fails.
      if (end != v->c_str() + colon || ms < 0) return UsageError("--script: expected MS:LINE");
      BoardConfig::ScriptEntry entry{std::chrono::milliseconds(ms), v->substr(colon + 1)};
      // The command is checked now, so a bad line stops startup instead of failing when its time
      // comes; what is stored is the text, not the parsed command.
      if (auto c = ParseScriptCommand(entry.command); !c) return UsageError("--script: " + c.Message());
      o.config.script.push_back(entry);
    } else if (a == "--reenumerate") {
      o.config.reenumerateOnRestart = true;
    } else if (a == "--no-line-pacing") {
      o.config.linePacing = false;
    } else if (a == "--no-console") {
      o.console = false;
    } else if (a == "--print-config") {
      o.printConfig = true;
    } else {
      return UsageError("unknown option " + a);
    }
    // Only the version options set `failed`.
    if (failed) return failed;
  }
  // Checks the finished description as a whole, after every override has been applied.
  if (Status st = Validate(o.config); !st) return UsageError(st.Message());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // A value means stop: 0 after --help, 2 after a usage error.
  if (auto stop = ParseOptions(argc, argv, options)) return *stop;
  if (options.printConfig) {
    // --print-config exits before any port is opened or any signal is blocked.
    std::cout << ConfigToJson(options.config) << "\n";
    return 0;
  }

  // Every thread started from here on leaves SIGINT and SIGTERM to sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocking must happen before Emulator::Start, because a new thread inherits the mask of the
  // thread that creates it; a thread that left the signals unblocked could take their default
  // action and end the process without the teardown below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto emulator = Emulator::Start(options.config, options.port);
  if (!emulator) {
    std::cerr << "gen2-board-emulator: " << emulator.Message() << "\n";
    return 1;
  }
  Emulator& board = **emulator;
  // std::endl flushes, so a process reading the path from a pipe sees the line at once.
  std::cout << board.Device() << std::endl;
  // Each later path is printed as a line of its own, so a reader of standard output can take the
  // latest line as the current device.
  board.OnPathChange([](const std::string& path) { std::cout << path << std::endl; });

  // The console runs until standard input ends; the process ends on a signal
  // or "quit". It holds `consoleMutex` while it works on the board.
  static std::mutex consoleMutex;
  // Static, so the detached console thread can still reach the mutex and the flag however long it
  // outlives main's locals.
  static bool stopping = false;
  if (options.console) {
    // Detached: main never joins this thread, which may stay blocked in std::getline until
    // standard input ends.
    std::thread([&board] {
      std::string line;
      while (std::getline(std::cin, line)) {
        // Lines of only spaces, tabs or carriage returns are skipped and get no answer.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (line == "quit" || line == "exit") {
          ::kill(::getpid(), SIGTERM);
          return;
        }
        std::lock_guard lock(consoleMutex);
        // main sets `stopping` under this same lock before it destroys the board, so a line read
        // after that never reaches a destroyed board.
        if (stopping) return;
        auto answer = board.Run(line);
        // Each command gets exactly one line back: either the board's answer or "error: " followed
        // by the message.
        std::cout << (answer ? *answer : "error: " + answer.Message()) << std::endl;
      }
    }).detach();
  }

  int signal = 0;
  // Blocks until SIGINT or SIGTERM arrives; `signal` then holds which one it was.
  sigwait(&stopSignals, &signal);
  LOG("{}: stopping on signal {}", board.BoardState().Name(), signal);
  // Waits for a console command in progress to finish; the lock is held until main returns, so the
  // console cannot start another.
  std::lock_guard lock(consoleMutex);
  stopping = true;
  // Destroys the emulator while the lock is still held.
  emulator.value().reset();
  return 0;
}
