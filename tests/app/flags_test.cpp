/*
 * Checks ParseFlags, which turns command-line arguments into Flags plus an outcome, an exit code
 * and printed output, together with Usage and FlagValue. The table fixes the parsing rules. A flag
 * takes one or two dashes, and a string flag takes "=value" or the next argument. A boolean takes
 * a value only through "=". Parsing stops at the first non-flag or just after "--", and the last
 * occurrence of a flag wins. An error returns kError, exit code 2, and the message followed by the
 * usage text; help returns kHelp, exit code 0, and the usage text alone.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace thraxel::app {
namespace {

using Outcome = FlagParse::Outcome;

// Passed as the userPath default, so any case without -userPath expects this value.
constexpr const char* kCwd = "/work/dir";

TEST(ParseFlagsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string userPath;
    bool remote;
    bool headless;
    // The names of the flags that appeared, without dashes, each listed once however often it was
    // given.
    std::set<std::string> given;
    // The arguments left once parsing stopped, in order.
    std::vector<std::string> rest;
  };
  // Example: in {"-headless", "--", "--", "x"}, the first "--" ends parsing and is consumed, so
  // the second "--" and "x" remain in rest.
  const std::vector<Case> cases = {
      {{}, Outcome::kOk, kCwd, false, false, {}, {}},
      {{"-userPath=/u"}, Outcome::kOk, "/u", false, false, {"userPath"}, {}},
      {{"--userPath=/u"}, Outcome::kOk, "/u", false, false, {"userPath"}, {}},
      {{"-userPath", "/u"}, Outcome::kOk, "/u", false, false, {"userPath"}, {}},
      {{"--userPath", "/u"}, Outcome::kOk, "/u", false, false, {"userPath"}, {}},
      {{"-userPath="}, Outcome::kOk, "", false, false, {"userPath"}, {}},
      {{"-userPath=a=b"}, Outcome::kOk, "a=b", false, false, {"userPath"}, {}},
      // The next argument is the value even when it looks like a flag.
      {{"-userPath", "-remote"}, Outcome::kOk, "-remote", false, false, {"userPath"}, {}},
      {{"-remote"}, Outcome::kOk, kCwd, true, false, {"remote"}, {}},
      {{"--headless"}, Outcome::kOk, kCwd, false, true, {"headless"}, {}},
      {{"-remote", "-headless"}, Outcome::kOk, kCwd, true, true, {"headless", "remote"}, {}},
      {{"-remote=false"}, Outcome::kOk, kCwd, false, false, {"remote"}, {}},
      {{"-remote=true", "-remote=0"}, Outcome::kOk, kCwd, false, false, {"remote"}, {}},
      // A boolean never takes the next argument: parsing stops at "true".
      {{"-remote", "true", "-headless"}, Outcome::kOk, kCwd, true, false, {"remote"}, {"true", "-headless"}},
      {{"file", "-remote"}, Outcome::kOk, kCwd, false, false, {}, {"file", "-remote"}},
      {{"-", "-remote"}, Outcome::kOk, kCwd, false, false, {}, {"-", "-remote"}},
      {{"--", "-remote"}, Outcome::kOk, kCwd, false, false, {}, {"-remote"}},
      {{"-headless", "--", "--", "x"}, Outcome::kOk, kCwd, false, true, {"headless"}, {"--", "x"}},
      {{"-userPath", "/a", "-userPath=/b"}, Outcome::kOk, "/b", false, false, {"userPath"}, {}},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    // The program name only appears in the usage text, and a successful parse must print nothing.
    FlagParse got = ParseFlags(c.args, kCwd, "core");
    ASSERT_EQ(got.outcome, c.outcome) << label << "\n" << got.output;
    EXPECT_EQ(got.exitCode, 0) << label;
    EXPECT_EQ(got.output, "") << label;
    EXPECT_EQ(got.flags.userPath, c.userPath) << label;
    EXPECT_EQ(got.flags.remote, c.remote) << label;
    EXPECT_EQ(got.flags.headless, c.headless) << label;
    EXPECT_EQ(got.flags.given, c.given) << label;
    EXPECT_EQ(got.flags.rest, c.rest) << label;
  }
}

TEST(ParseFlagsTest, BooleanSpellings) {
  for (std::string t : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto got = ParseFlags({"-headless=" + t}, kCwd, "core");
    ASSERT_EQ(got.outcome, Outcome::kOk) << t;
    EXPECT_TRUE(got.flags.headless) << t;
  }
  for (std::string f : {"0", "f", "F", "false", "FALSE", "False"}) {
    // "-headless" comes first, so each false spelling is seen to clear the flag rather than just
    // leave its default.
    auto got = ParseFlags({"-headless", "-headless=" + f}, kCwd, "core");
    ASSERT_EQ(got.outcome, Outcome::kOk) << f;
    EXPECT_FALSE(got.flags.headless) << f;
  }
}

TEST(ParseFlagsTest, ErrorsPrintTheMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unknown flags are reported with a single dash whatever was typed, and names are
  // case-sensitive: "-userpath" is not "-userPath". Three dashes, or an empty name before "=", is
  // bad syntax.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=3"}, "flag provided but not defined: -verbose"},
      {{"-remote", "-userpath=/u"}, "flag provided but not defined: -userpath"},
      {{"-userPath"}, "flag needs an argument: -userPath"},
      {{"-remote", "--userPath"}, "flag needs an argument: -userPath"},
      {{"-remote=yes"}, "invalid boolean value \"yes\" for -remote: parse error"},
      {{"-headless="}, "invalid boolean value \"\" for -headless: parse error"},
      {{"---remote"}, "bad flag syntax: ---remote"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    FlagParse got = ParseFlags(c.args, kCwd, "core");
    ASSERT_EQ(got.outcome, Outcome::kError) << label;
    EXPECT_EQ(got.exitCode, 2) << label;
    EXPECT_EQ(got.output, c.message + "\n" + Usage(kCwd, "core")) << label;
  }
}

TEST(ParseFlagsTest, HelpPrintsTheUsageAndSucceeds) {
  // Help wins as soon as it is met, even with a value; an unknown flag after it, as in the last
  // case, is never reported.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=x"}, {"-remote", "-h", "-bogus"}}) {
    FlagParse got = ParseFlags(args, kCwd, "core");
    EXPECT_EQ(got.outcome, Outcome::kHelp) << ::testing::PrintToString(args);
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.output, Usage(kCwd, "core"));
  }
  // After the first non-flag, "-h" is just an argument.
  EXPECT_EQ(ParseFlags({"x", "-h"}, kCwd, "core").outcome, Outcome::kOk);
}

TEST(UsageTest, ListsEveryFlagWithItsHelp) {
  // Flags are listed alphabetically. A string flag shows the word "string" and its default in
  // quotes; a boolean shows neither.
  EXPECT_EQ(Usage("/work/dir", "thraxel-core"),
            "Usage of thraxel-core:\n"
            "  -headless\n"
            "    \tuse this flag to disable the automatic shutdown of this application when no client is connected\n"
            "  -remote\n"
            "    \tuse this flag to tell the core api to accept remote network connections\n"
            "  -userPath string\n"
            "    \twhere to store the user data (default \"/work/dir\")\n");
  // An empty default is not shown.
  EXPECT_NE(Usage("", "core").find("where to store the user data\n"), std::string::npos);
}

TEST(FlagValueTest, BooleansAsWords) {
  // FlagValue looks a flag up by the same names that given records, rendering booleans as "true"
  // or "false" and strings as stored.
  Flags flags;
  flags.userPath = "/u";
  flags.remote = true;
  EXPECT_EQ(FlagValue(flags, "remote"), "true");
  EXPECT_EQ(FlagValue(flags, "headless"), "false");
  EXPECT_EQ(FlagValue(flags, "userPath"), "/u");
}

}  // namespace
}  // namespace thraxel::app
