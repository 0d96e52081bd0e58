#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/error.h"
#include "tools/gen2-board-emulator/board_config.h"
#include "tools/gen2-board-emulator/fault_script.h"

namespace thraxel::emulator {

// One command of the fault script, from a line of text. The same lines serve
// the "script" of a configuration file, the --fault option and the console of
// the command-line program:
//
//   drop <command> [message=<code>] [skip=N] [count=N|all]
//   delay <command> <ms> [message=<code>] [skip=N] [count=N|all]
//   corrupt <command> [message=<code>] [skip=N] [count=N|all]
//   garble <command> [bytes=N] [message=<code>] [skip=N] [count=N|all]
//   clear [<command>]                 remove answer faults
//   heartbeat-answers on|off          off: drop every heartbeat answer
//   garbage <bytes>                   send that many garbage bytes now
//   sync succeed|fail|silent|fail-as-master|fail-as-slave
//   faults [<code> ...]               set and announce the fault codes
//   switch <byte>                     the safety switch changed
//   vanish [for=<ms>] [in=main|bootloader]   close the port (and come back)
//   return [main|bootloader]          come back now
//   status | help
//
// <command> and <code> are a message constant's name (msgAppCmdHeartbeat), a
// number (0x0801) or "any".
struct ScriptCommand {
  enum class Kind {
    kFault,
    kClear,
    kHeartbeatAnswers,
    kGarbage,
    kSync,
    kFaultCodes,
    kSafetySwitch,
    kVanish,
    kReturn,
    kStatus,
    kHelp,
  };
  Kind kind = Kind::kHelp;
  AnswerFault fault;                               // kFault
  uint16_t command = 0;                            // kClear (0: every rule)
  bool on = true;                                  // kHeartbeatAnswers
  std::size_t bytes = 0;                           // kGarbage
  SyncOutcome sync = SyncOutcome::kSucceed;        // kSync
  std::vector<uint8_t> codes;                      // kFaultCodes
  uint8_t state = 0;                               // kSafetySwitch
  std::optional<std::chrono::milliseconds> after;  // kVanish: come back after
  Program program = Program::kMain;                // kVanish, kReturn
};

Result<ScriptCommand> ParseScriptCommand(std::string_view line);
// The line that ParseScriptCommand reads back as `fault`.
std::string FormatFault(const AnswerFault& fault);
std::string ScriptHelp();

Result<SyncOutcome> ParseSyncOutcome(std::string_view text);
Result<Program> ParseProgram(std::string_view text);

}  // namespace thraxel::emulator
