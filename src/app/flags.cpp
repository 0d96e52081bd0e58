/*
 * Parses command-line flags in the style of Go's flag package, working from one table of the three
 * known flags. ParseFlags walks the arguments until the first non-flag and fills a Flags value.
 * Errors and help are returned as text with an exit code instead of being printed. Usage renders
 * the table, and FlagValue gives each flag's current value as text.
 */
#include "app/flags.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "resources/parse_int.h"

namespace thraxel::app {
namespace {

enum class Kind { kString, kBool };

struct Definition {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// In name order (byte order), as the usage text lists them.
constexpr std::array<Definition, 3> kDefinitions = {{
    {"headless", Kind::kBool,
     "use this flag to disable the automatic shutdown of this application when no client is connected"},
    {"remote", Kind::kBool, "use this flag to tell the core api to accept remote network connections"},
    {"userPath", Kind::kString, "where to store the user data"},
}};

// Linear search over the three definitions; nullptr for any unknown name.
const Definition* Find(std::string_view name) {
  for (const auto& d : kDefinitions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Only these spellings are accepted. For example, "yes" gives nullopt, which the caller turns into
// a parse error.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Every parse error exits with status 2, and the message is followed by the full usage text.
FlagParse Failure(std::string message, std::string_view defaultUserPath, std::string_view programName) {
  FlagParse result;
  result.outcome = FlagParse::Outcome::kError;
  result.exitCode = 2;
  result.output = message + "\n" + Usage(defaultUserPath, programName);
  return result;
}

}  // namespace

// String flags show " string" after the name. The default is shown only when it is non-empty.
std::string Usage(std::string_view defaultUserPath, std::string_view programName) {
  std::string out = fmt::format("Usage of {}:\n", programName);
  for (const auto& d : kDefinitions) {
    out += fmt::format("  -{}", d.name);
    if (d.kind == Kind::kString) out += " string";
    out += "\n    \t";
    out += d.help;
    if (d.kind == Kind::kString && !defaultUserPath.empty()) {
      out += fmt::format(" (default {})", QuoteText(defaultUserPath));
    }
    out += "\n";
  }
  return out;
}

FlagParse ParseFlags(const std::vector<std::string>& args, std::string_view defaultUserPath,
                     std::string_view programName) {
  FlagParse result;
  Flags& flags = result.flags;
  flags.userPath = std::string(defaultUserPath);

  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // The first argument that is not a flag, including a lone "-", ends parsing. It and everything
    // after it go to flags.rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: parsing stops here
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      // A bare "--" is consumed and ends the flags without being kept in rest.
      if (arg.size() == 2) {  // "--" ends the flags
        ++next;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects forms such as "---x" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure(fmt::format("bad flag syntax: {}", arg), defaultUserPath, programName);
    }
    ++next;

    std::optional<std::string> value;
    // For example, "-userPath=/tmp/x" splits into name "userPath" and value "/tmp/x".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    const Definition* definition = Find(name);
    if (definition == nullptr) {
      // "h" and "help" are honoured only because they are not defined flags, and they return the
      // usage with exit code 0.
      if (name == "h" || name == "help") {
        result.outcome = FlagParse::Outcome::kHelp;
        result.exitCode = 0;
        result.output = Usage(defaultUserPath, programName);
        return result;
      }
      return Failure(fmt::format("flag provided but not defined: -{}", name), defaultUserPath, programName);
    }

    // A boolean flag never takes the next argument. "-remote" alone means true, and
    // "-remote=false" means false.
    if (definition->kind == Kind::kBool) {
      bool on = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) {
          return Failure(fmt::format("invalid boolean value {} for -{}: parse error", QuoteText(*value), name),
                         defaultUserPath, programName);
        }
        on = *parsed;
      }
      (name == "remote" ? flags.remote : flags.headless) = on;
    } else {
      // Without "=", a string flag consumes the next argument whatever it is. For example,
      // "-userPath -remote" sets userPath to "-remote".
      if (!value && next < args.size()) value = args[next++];
      if (!value) return Failure(fmt::format("flag needs an argument: -{}", name), defaultUserPath, programName);
      flags.userPath = *value;
    }
    // Records the name without any "=value", so callers can tell explicitly given flags from
    // defaults.
    flags.given.insert(name);
  }
  flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

std::string FlagValue(const Flags& flags, std::string_view name) {
  if (name == "remote") return flags.remote ? "true" : "false";
  if (name == "headless") return flags.headless ? "true" : "false";
  if (name == "userPath") return flags.userPath;
  // Any unknown name gives an empty string.
  return "";
}

}  // namespace thraxel::app
