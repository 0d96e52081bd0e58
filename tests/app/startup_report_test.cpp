/*
 * Checks the start-up log lines: the version banner, the sorted list of flags, the toolchain and
 * runtime lines, the local-time format, and the header each build mode puts on later log lines.
 * Each test captures or redirects the log around its own calls, so lines from one test do not
 * reach the next.
 */
#include "app/startup_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "app/entry.h"
#include "resources/log.h"
#include "support/log_capture.h"

namespace thraxel::app {
namespace {

TEST(StartupReportTest, Banner) {
  testing::LogCapture log;
  LogBanner("-auto-2026-12-15-02-19-50");
  // The banner puts the given suffix right after "v", with no separator added.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"*** Thraxel Core v-auto-2026-12-15-02-19-50 ***"});
}

TEST(StartupReportTest, ArgumentsListOnlyGivenFlagsInNameOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  // Flags that were not given are left out, and a value flag takes the next argument.
  // "-remote=false" prints false, and every list ends with an empty line.
  const std::vector<Case> cases = {
      {{}, {"Command line arguments:", ""}},
      {{"-remote", "-headless"}, {"Command line arguments:", "headless: true", "remote: true", ""}},
      {{"-userPath", "/u", "-remote=false"}, {"Command line arguments:", "remote: false", "userPath: /u", ""}},
  };
  for (const auto& c : cases) {
    auto parse = ParseFlags(c.args, "/cwd", "core");
    ASSERT_EQ(parse.outcome, FlagParse::Outcome::kOk);
    testing::LogCapture log;
    LogArguments(parse.flags);
    EXPECT_EQ(log.Lines(), c.lines) << ::testing::PrintToString(c.args);
  }
}

TEST(StartupReportTest, ToolchainCheck) {
  EXPECT_EQ(ExpectedToolchain(), BuildToolchain());
  EXPECT_TRUE(CheckToolchain("GNU 12", "GNU 12").ok());
  auto mismatch = CheckToolchain("GNU 12", "GNU 13");
  ASSERT_FALSE(mismatch.ok());
  // A mismatch names only the expected toolchain, not the one found.
  EXPECT_EQ(mismatch.Message(), "Incorrect runtime version, expecting: GNU 12");

  testing::LogCapture log;
  EXPECT_TRUE(LogRuntimeVersion().ok());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "Runtime version: " + RuntimeVersion());
  // The regex wants the compiler name, a three-part version, two more words and the C++ standard
  // number.
  EXPECT_TRUE(std::regex_match(RuntimeVersion(), std::regex(R"((gcc|clang) \d+\.\d+\.\d+, \S+ \S+, C\+\+ \d+)")))
      << RuntimeVersion();
}

TEST(StartupReportTest, LocalTimeFormat) {
  // TZ is process-wide, so the old value is kept and put back before the log check. That check
  // then compares against the machine's own zone.
  const char* savedTz = std::getenv("TZ");
  std::string saved = savedTz ? savedTz : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  using namespace std::chrono;
  // 2024-01-02 03:04:05 UTC
  const system_clock::time_point base{seconds(1704164645)};
  // Nanoseconds print with up to nine digits and trailing zeros dropped: 500000 µs gives ".5", and
  // a whole second prints no fraction.
  EXPECT_EQ(FormatLocalTime(base + nanoseconds(123456789)), "2024-01-02 04:04:05.123456789 +0100 CET");
  EXPECT_EQ(FormatLocalTime(base + microseconds(500000)), "2024-01-02 04:04:05.5 +0100 CET");
  EXPECT_EQ(FormatLocalTime(base), "2024-01-02 04:04:05 +0100 CET");
  // 182 days later falls inside the summer rule, so the offset becomes +0200.
  EXPECT_EQ(FormatLocalTime(base + days(182)), "2024-07-02 05:04:05 +0200 CEST");
  ::setenv("TZ", "NST+3:30", 1);
  // Half-hour offsets work: 03:04:05 UTC minus 3 h 30 min is 23:34:05 on the day before.
  EXPECT_EQ(FormatLocalTime(base), "2024-01-01 23:34:05 -0330 NST");
  if (savedTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }

  testing::LogCapture log;
  LogTime(base);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Time: ");
  EXPECT_EQ(lines[2], FormatLocalTime(base));
  EXPECT_EQ(lines[3], "");
}

// Sends the log into a temporary file for one test and gives back its text.
class LogToFile {
 public:
  LogToFile() : file_(std::tmpfile()) { log::RedirectToFile(file_); }
  // The header goes back to the start-up format that EnterBuildMode changes. The log leaves the
  // file before it is closed, so later writes never reach a closed stream.
  ~LogToFile() {
    log::SetHeader(log::Header::kStartup);
    log::RedirectToStderr();
    std::fclose(file_);
  }
  std::string Text() {
    // Flushing first makes the buffered log text readable, and rewinding reads from the start on
    // each call.
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) text.append(buffer, n);
    return text;
  }

 private:
  std::FILE* file_;
};

TEST(BuildModeTest, ProductionHeaderShowsFileNameAndLine) {
  LogToFile out;
  Startup startup;
  startup.production = true;
  EnterBuildMode(startup);
  LOG("after");
  EXPECT_EQ(startup.diagnostics, nullptr);
  EXPECT_TRUE(
      std::regex_match(out.Text(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d PRODUCTION MODE\n)"
                                              R"(\d\d:\d\d:\d\d\.\d{6} startup_report_test\.cpp:\d+: after\n)")))
      << out.Text();
}

// With the port setting at 0, the regex accepts any port number in the listening line. The
// development header prints the full source path, not just the file name.
TEST(BuildModeTest, DevelopmentHeaderShowsFullPathAndStartsDiagnostics) {
  ::setenv("THRAXEL_DIAGNOSTICS_PORT", "0", 1);
  LogToFile out;
  Startup startup;
  EnterBuildMode(startup);
  LOG("after");
  EXPECT_NE(startup.diagnostics, nullptr);
  EXPECT_TRUE(std::regex_match(
      out.Text(),
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d DEVELOPMENT MODE\n)"
                 R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Diagnostics endpoint listening on http://127.0.0.1:\d+/\n)"
                 R"(\d\d:\d\d:\d\d\.\d{6} /\S*/tests/app/startup_report_test\.cpp:\d+: after\n)")))
      << out.Text();
  // Development mode is expected to make the effective headless setting true, though the test
  // never sets it.
  EXPECT_TRUE(startup.EffectiveHeadless());
  ::unsetenv("THRAXEL_DIAGNOSTICS_PORT");
}

}  // namespace
}  // namespace thraxel::app
