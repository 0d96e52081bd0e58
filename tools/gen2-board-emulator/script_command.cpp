/*
 * Parses the fault-script language used by --fault, --script and the console into ScriptCommand
 * values, and writes answer faults back in that language. A line is split into
 * whitespace-separated words, and the first word picks the command. Each command checks its own
 * arguments and returns an Error whose message names the bad word. Numbers may be decimal or
 * 0x-hexadecimal within a range set for each argument, and message codes may be names, numbers or
 * "any". FormatFault writes a fault in the same syntax that ParseScriptCommand reads.
 */
#include "tools/gen2-board-emulator/script_command.h"

#include <fmt/format.h>

#include <charconv>

#include "tools/gen2-board-emulator/message_names.h"

namespace thraxel::emulator {
namespace {

// Runs of spaces, tabs, CRs and LFs separate words and are dropped, and there is no quoting: "
// drop  any " gives two words. The views point into `line`, which must outlive them.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

Result<int64_t> Number(std::string_view text, std::string_view what, int64_t min, int64_t max) {
  int64_t v = 0;
  int base = 10;
  std::string_view digits = text;
  // Hexadecimal only with at least one digit after "0x"; "0x" alone stays decimal and fails.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Rejects empty digits, trailing characters and anything outside [min, max]: "0x10" gives 16,
  // while "10ms" fails.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v < min || v > max) {
    // The message quotes the text as typed, prefix included.
    return Error(fmt::format("{}: \"{}\" is not a number from {} to {}", what, text, min, max));
  }
  return v;
}

Result<uint16_t> Code(std::string_view text) {
  // "any" becomes 0, and FormatFault prints 0 as "any".
  if (text == "any") return uint16_t{0};
  auto code = ParseMessageCode(text);
  if (!code) return Error(fmt::format("\"{}\" is not a message name or code", text));
  return *code;
}

Result<ScriptCommand> Fault(FaultAction action, const std::vector<std::string_view>& w) {
  ScriptCommand c;
  c.kind = ScriptCommand::Kind::kFault;
  c.fault.action = action;
  // w is never empty here, since the verb is w[0].
  if (w.size() < 2) return Error(fmt::format("{}: which command's answers?", w[0]));
  auto command = Code(w[1]);
  if (!command) return command.error();
  c.fault.command = *command;
  std::size_t next = 2;
  // For delay the third word is the milliseconds, and it comes before any key=value options.
  if (action == FaultAction::kDelay) {
    if (w.size() < 3) return Error("delay: how many milliseconds?");
    auto ms = Number(w[2], "delay", 0, 3600000);
    if (!ms) return ms.error();
    c.fault.delay = std::chrono::milliseconds(*ms);
    next = 3;
  }
  // Options may come in any order; a repeated key keeps its last value.
  for (std::size_t i = next; i < w.size(); ++i) {
    const auto eq = w[i].find('=');
    if (eq == std::string_view::npos) return Error(fmt::format("\"{}\": expected key=value", w[i]));
    const auto key = w[i].substr(0, eq);
    const auto value = w[i].substr(eq + 1);
    if (key == "message") {
      auto m = Code(value);
      if (!m) return m.error();
      c.fault.message = *m;
    } else if (key == "skip") {
      auto n = Number(value, "skip", 0, 1000000000);
      if (!n) return n.error();
      c.fault.skip = static_cast<int>(*n);
    } else if (key == "count") {
      if (value == "all") {
        // kForever stands for "all"; numeric counts start at 1.
        c.fault.count = AnswerFault::kForever;
      } else {
        auto n = Number(value, "count", 1, 1000000000);
        if (!n) return n.error();
        c.fault.count = static_cast<int>(*n);
      }
    } else if (key == "bytes" && action == FaultAction::kGarble) {
      auto n = Number(value, "bytes", 1, 100000);
      if (!n) return n.error();
      c.fault.garbageBytes = static_cast<std::size_t>(*n);
    } else {
      return Error(fmt::format("\"{}\": unknown option", key));
    }
  }
  return c;
}

}  // namespace

Result<SyncOutcome> ParseSyncOutcome(std::string_view text) {
  if (text == "succeed") return SyncOutcome::kSucceed;
  if (text == "fail") return SyncOutcome::kFail;
  if (text == "silent") return SyncOutcome::kSilent;
  if (text == "fail-as-master") return SyncOutcome::kFailAsMaster;
  if (text == "fail-as-slave") return SyncOutcome::kFailAsSlave;
  return Error(fmt::format("sync \"{}\": expected succeed, fail, silent, fail-as-master or fail-as-slave", text));
}

Result<Program> ParseProgram(std::string_view text) {
  if (text == "main") return Program::kMain;
  if (text == "bootloader") return Program::kBootloader;
  return Error(fmt::format("program \"{}\": expected main or bootloader", text));
}

Result<ScriptCommand> ParseScriptCommand(std::string_view line) {
  const auto w = Words(line);
  if (w.empty()) return Error("empty command");
  const std::string_view verb = w[0];
  ScriptCommand c;
  // The four fault verbs share one parser; each of the remaining verbs below checks its own word
  // count.
  if (verb == "drop") return Fault(FaultAction::kDrop, w);
  if (verb == "delay") return Fault(FaultAction::kDelay, w);
  if (verb == "corrupt") return Fault(FaultAction::kCorrupt, w);
  if (verb == "garble") return Fault(FaultAction::kGarble, w);
  if (verb == "clear") {
    c.kind = ScriptCommand::Kind::kClear;
    // With no command given, c.command keeps the value ScriptCommand starts with.
    if (w.size() > 2) return Error("clear: at most one command");
    if (w.size() == 2) {
      auto code = Code(w[1]);
      if (!code) return code.error();
      c.command = *code;
    }
    return c;
  }
  if (verb == "heartbeat-answers") {
    // Needs exactly one more word, "on" or "off".
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return Error("heartbeat-answers: expected on or off");
    c.kind = ScriptCommand::Kind::kHeartbeatAnswers;
    c.on = w[1] == "on";
    return c;
  }
  if (verb == "garbage") {
    if (w.size() != 2) return Error("garbage: how many bytes?");
    auto n = Number(w[1], "garbage", 1, 100000);
    if (!n) return n.error();
    c.kind = ScriptCommand::Kind::kGarbage;
    c.bytes = static_cast<std::size_t>(*n);
    return c;
  }
  if (verb == "sync") {
    if (w.size() != 2) return Error("sync: expected succeed, fail, silent, fail-as-master or fail-as-slave");
    auto outcome = ParseSyncOutcome(w[1]);
    if (!outcome) return outcome.error();
    c.kind = ScriptCommand::Kind::kSync;
    c.sync = *outcome;
    return c;
  }
  if (verb == "faults") {
    c.kind = ScriptCommand::Kind::kFaultCodes;
    // Takes any number of codes, each from 0 to 255; with none, the list is empty.
    for (std::size_t i = 1; i < w.size(); ++i) {
      auto n = Number(w[i], "fault code", 0, 255);
      if (!n) return n.error();
      c.codes.push_back(static_cast<uint8_t>(*n));
    }
    return c;
  }
  if (verb == "switch") {
    if (w.size() != 2) return Error("switch: expected the state byte");
    auto n = Number(w[1], "switch", 0, 255);
    if (!n) return n.error();
    c.kind = ScriptCommand::Kind::kSafetySwitch;
    c.state = static_cast<uint8_t>(*n);
    return c;
  }
  if (verb == "vanish") {
    c.kind = ScriptCommand::Kind::kVanish;
    // for= and in= may come in any order and are each optional; any other word fails the command.
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i].starts_with("for=")) {
        // Up to one day, in milliseconds.
        auto ms = Number(w[i].substr(4), "vanish for", 0, 86400000);
        if (!ms) return ms.error();
        c.after = std::chrono::milliseconds(*ms);
      } else if (w[i].starts_with("in=")) {
        auto p = ParseProgram(w[i].substr(3));
        if (!p) return p.error();
        c.program = *p;
      } else {
        return Error(fmt::format("vanish: unknown option \"{}\"", w[i]));
      }
    }
    return c;
  }
  if (verb == "return") {
    c.kind = ScriptCommand::Kind::kReturn;
    // The program word is optional, and there is at most one.
    if (w.size() > 2) return Error("return: expected main or bootloader");
    if (w.size() == 2) {
      auto p = ParseProgram(w[1]);
      if (!p) return p.error();
      c.program = *p;
    }
    return c;
  }
  if (verb == "status") {
    c.kind = ScriptCommand::Kind::kStatus;
    return c;
  }
  if (verb == "help") {
    c.kind = ScriptCommand::Kind::kHelp;
    return c;
  }
  // Unknown verbs end here, including a known verb written in a different case.
  return Error(fmt::format("unknown command \"{}\" (try help)", verb));
}

std::string FormatFault(const AnswerFault& fault) {
  const char* verb = "drop";
  switch (fault.action) {
    case FaultAction::kDrop:
      break;
    case FaultAction::kDelay:
      verb = "delay";
      break;
    case FaultAction::kCorrupt:
      verb = "corrupt";
      break;
    case FaultAction::kGarble:
      verb = "garble";
      break;
  }
  // Message codes are written by name where the table has one and in hex otherwise, and
  // ParseMessageCode reads both back.
  std::string line = fmt::format("{} {}", verb, fault.command == 0 ? "any" : MessageName(fault.command));
  // The delay goes in as a bare third word, where Fault expects it.
  if (fault.action == FaultAction::kDelay) line += fmt::format(" {}", fault.delay.count());
  if (fault.action == FaultAction::kGarble) line += fmt::format(" bytes={}", fault.garbageBytes);
  if (fault.message != 0) line += " message=" + MessageName(fault.message);
  // skip 0 and message 0 are left out, while count is always written: dropping every answer to any
  // command for ever reads "drop any count=all".
  if (fault.skip > 0) line += fmt::format(" skip={}", fault.skip);
  line += fault.count == AnswerFault::kForever ? std::string(" count=all") : fmt::format(" count={}", fault.count);
  return line;
}

// The console's help text, describing the commands that ParseScriptCommand accepts.
std::string ScriptHelp() {
  return R"(Commands:
  drop <command> [message=<code>] [skip=N] [count=N|all]
  delay <command> <ms> [message=<code>] [skip=N] [count=N|all]
  corrupt <command> [message=<code>] [skip=N] [count=N|all]
  garble <command> [bytes=N] [message=<code>] [skip=N] [count=N|all]
      tamper with the board's answers to <command> ("any" includes the messages
      the board sends by itself, such as msgAppMsgSensorData)
  clear [<command>]            remove answer faults
  heartbeat-answers on|off     off: stop answering heartbeats
  garbage <bytes>              send garbage bytes now
  sync succeed|fail|silent|fail-as-master|fail-as-slave
  faults [<code> ...]          set and announce fault codes
  switch <byte>                announce a safety-switch change
  vanish [for=<ms>] [in=main|bootloader]   close the port, optionally come back
  return [main|bootloader]     come back now
  status
<command> and <code>: a message name (msgAppCmdHeartbeat), a number (0x0801) or any.
)";
}

}  // namespace thraxel::emulator
