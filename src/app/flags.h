#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace thraxel::app {

// The Core's command-line settings.
struct Flags {
  std::string userPath;   // where the user data lives; defaults to the working directory
  bool remote = false;    // accept API connections from other hosts
  bool headless = false;  // no automatic shutdown when no client is connected
  // Names of the flags actually given on the command line, in name order.
  std::set<std::string> given;
  // Arguments after the last flag (parsing stops at the first non-flag).
  std::vector<std::string> rest;
};

// Result of parsing the command line. Nothing is printed and nothing exits here:
// the caller writes `output` to standard error and ends with `exitCode` unless
// `outcome` is kOk.
struct FlagParse {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  Flags flags;
  std::string output;  // for kHelp the usage text; for kError the error line and the usage text
  int exitCode = 0;    // 0 for kOk and kHelp, 2 for kError
};

// Parses `args` (the arguments after the program name). A flag is written with
// one or two dashes; userPath takes its value after "=" or as the next argument;
// a boolean flag is set by its bare name or takes an explicit value after "="
// (1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False). Parsing stops at
// the first argument that is not a flag, and after "--". "-h" and "-help" ask
// for the usage text.
FlagParse ParseFlags(const std::vector<std::string>& args, std::string_view defaultUserPath,
                     std::string_view programName);

// The usage text: every flag with its help text.
std::string Usage(std::string_view defaultUserPath, std::string_view programName);

// The value of a flag as the argument listing shows it ("true"/"false" for booleans).
std::string FlagValue(const Flags& flags, std::string_view name);

}  // namespace thraxel::app
