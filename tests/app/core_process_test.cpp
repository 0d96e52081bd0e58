// Runs the built thraxel-core the way the desktop client does and checks what
// it writes, where it writes it and how it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "http_get.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

namespace thraxel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Subprocess;
using testing::TempFolder;
using testing::WriteFile;

// The same ready line the API process tests wait for.
constexpr const char* kReady = "Start-up report done, waiting to be terminated";
constexpr auto kTimeout = testing::kHangLimit;

class CoreProcessTest : public ::testing::Test {
 protected:
  // Defaults are added with try_emplace, so variables passed in `env` win; removeCwd is passed
  // through to the subprocess options.
  std::unique_ptr<Subprocess> Launch(std::vector<std::string> args, bool removeCwd = false,
                                     std::map<std::string, std::string> env = {}) {
    Subprocess::Options options;
    options.args = std::move(args);
    options.cwd = cwd_;
    options.removeCwd = removeCwd;
    options.env = std::move(env);
    options.env.try_emplace("THRAXEL_DIAGNOSTICS_PORT", "0");  // never fight over 6060
    options.env.try_emplace("THRAXEL_API_PORT", "0");          // nor over 50051
    auto process = std::make_unique<Subprocess>(THRAXEL_CORE_EXECUTABLE, options, output_.Path());
    EXPECT_TRUE(process->Started());
    return process;
  }

  // Lines of `text` without their header (everything up to the first ": " of
  // development lines, or the date and time of start-up lines).
  static std::vector<std::string> Messages(const std::string& text) {
    // Removes either a start-up header "YYYY/MM/DD HH:MM:SS " or a development header
    // "HH:MM:SS.micro path:line: ", once per line. For example, "10:20:30.000001 main.cpp:7:
    // Exiting" becomes "Exiting".
    static const std::regex header(R"(^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d |\d\d:\d\d:\d\d\.\d{6} \S+:\d+: ))");
    std::vector<std::string> out;
    std::size_t start = 0;
    // Text ending in a newline gives no trailing empty entry, because the loop stops when start
    // reaches the end; a last line without a newline is still taken whole.
    while (start < text.size()) {
      auto end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      out.push_back(std::regex_replace(line, header, "", std::regex_constants::format_first_only));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  static std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    // Returns lines.size() when the line is absent, which callers check with EXPECT_LT or
    // ASSERT_LT.
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }

  TempFolder cwdDir_;
  // Initialised from cwdDir_, which is declared before it and so constructed first.
  fs::path cwd_ = cwdDir_.Path();
  TempFolder output_;
};

TEST_F(CoreProcessTest, NoArgumentsLogsEverythingToStandardErrorUntilTerminated) {
  // With no -userPath the log stays on standard error, so this folder must stay empty.
  fs::create_directory(cwd_ / "logs");
  auto core = Launch({});
  ASSERT_TRUE(Subprocess::WaitForText(core->StderrPath(), kReady, kTimeout)) << core->Stderr();
  EXPECT_TRUE(core->Running());
  core->Signal(SIGTERM);
  ASSERT_EQ(core->Wait(kTimeout), 0) << core->Stderr();

  const std::string text = core->Stderr();
  const auto lines = Messages(text);
  EXPECT_TRUE(fs::is_empty(cwd_ / "logs"));
  EXPECT_EQ(core->Stdout(), "");

  // The sequence, in order.
  std::vector<std::size_t> order;
  // Each index below lines.size() means the line was found, and is_sorted then checks they came in
  // this order.
  for (const char* expected : {"Command line arguments:", "DEVELOPMENT MODE",
                               "Time: ", "-----------------------CPU Info------------------------",
                               "---------------------Memory Info-----------------------", kReady, "Exiting"}) {
    order.push_back(IndexOf(lines, expected));
    EXPECT_LT(order.back(), lines.size()) << expected << "\n" << text;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << text;
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\*\*\* Thraxel Core v.+ \*\*\*)"))) << lines[0];
  EXPECT_EQ(lines[1], "Command line arguments:");
  // The empty line directly after the header shows no arguments were listed.
  EXPECT_EQ(lines[2], "");  // nothing given, nothing listed

  // Start-up header before the build mode, the full-path development header after it.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d DEVELOPMENT MODE\n)")));
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\n\d\d:\d\d:\d\d\.\d{6} /\S*src/app/startup_report\.cpp:\d+: Runtime version: \S)")))
      << text;
  const std::size_t time = IndexOf(lines, "Time: ");
  // Both lines after "Time: " are checked, so both must exist.
  ASSERT_LT(time + 2, lines.size());
  EXPECT_TRUE(std::regex_match(lines[time + 1], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+)")))
      << lines[time + 1];
  EXPECT_EQ(lines[time + 2], "");
}

TEST_F(CoreProcessTest, UserPathEqualToWorkingDirectoryKeepsTheConsole) {
  fs::create_directory(cwd_ / "logs");
  // The flags are printed as headless, remote, userPath, not in the order given here.
  auto core = Launch({"-userPath", fs::canonical(cwd_).string(), "-remote", "-headless"});
  ASSERT_TRUE(Subprocess::WaitForText(core->StderrPath(), kReady, kTimeout)) << core->Stderr();
  // SIGINT ends the Core with status 0, as SIGTERM does.
  core->Signal(SIGINT);
  ASSERT_EQ(core->Wait(kTimeout), 0);
  const auto lines = Messages(core->Stderr());
  EXPECT_TRUE(fs::is_empty(cwd_ / "logs"));
  const std::size_t at = IndexOf(lines, "Command line arguments:");
  ASSERT_LT(at + 4, lines.size());
  EXPECT_EQ(lines[at + 1], "headless: true");
  EXPECT_EQ(lines[at + 2], "remote: true");
  EXPECT_EQ(lines[at + 3], "userPath: " + fs::canonical(cwd_).string());
  EXPECT_EQ(lines[at + 4], "");
}

TEST_F(CoreProcessTest, OtherUserPathRotatesTheLogAndWritesTheReportThere) {
  TempFolder user;
  const fs::path logs = user.Path() / "logs";
  fs::create_directory(logs);
  // After start-up each file moves one place: .bak1 to .bak2, .bak to .bak1, and the old log to
  // .bak.
  WriteFile(logs / "coreExe.log", "run 3\n");
  WriteFile(logs / "coreExe.log.bak", "run 2\n");
  WriteFile(logs / "coreExe.log.bak1", "run 1\n");

  // Both "--remote" and the "-userPath=value" form are accepted.
  auto core = Launch({"--remote", "-headless", "-userPath=" + user.Path().string()});
  const fs::path log = logs / "coreExe.log";
  // With another user folder the ready line goes to the log file, not standard error.
  ASSERT_TRUE(Subprocess::WaitForText(log, kReady, kTimeout)) << core->Stderr();
  core->Signal(SIGTERM);
  ASSERT_EQ(core->Wait(kTimeout), 0) << core->Stderr();

  EXPECT_EQ(ReadFile(logs / "coreExe.log.bak2"), "run 1\n");
  EXPECT_EQ(ReadFile(logs / "coreExe.log.bak1"), "run 2\n");
  EXPECT_EQ(ReadFile(logs / "coreExe.log.bak"), "run 3\n");

  // The console keeps the banner and the lines that say where the log went.
  const auto console = Messages(core->Stderr());
  // The console gets exactly these five lines.
  ASSERT_EQ(console.size(), 5u) << core->Stderr();
  EXPECT_TRUE(std::regex_match(console[0], std::regex(R"(\*\*\* Thraxel Core v.+ \*\*\*)")));
  EXPECT_EQ(console[1], "");
  EXPECT_EQ(console[2], "STARTING CORE");
  EXPECT_EQ(console[3], "Core log: " + log.string());
  EXPECT_EQ(console[4], "Panic and exit will still be displayed here:");

  const auto lines = Messages(ReadFile(log));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Command line arguments:");
  EXPECT_EQ(lines[1], "headless: true");
  EXPECT_EQ(lines[2], "remote: true");
  EXPECT_EQ(lines[3], "userPath: " + user.Path().string());
  EXPECT_EQ(lines[4], "");
  EXPECT_TRUE(Has(lines, "DEVELOPMENT MODE"));
  EXPECT_TRUE(Has(lines, "---------------------Memory Info-----------------------"));
  EXPECT_TRUE(Has(lines, "Exiting"));

  // umask can only be read by setting it, so it is restored at once; with umask 022 the log must
  // be 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(CoreProcessTest, ANewUserPathIsCreatedWithItsLogsFolder) {
  TempFolder parent;
  // A folder that does not exist yet, with spaces in its name; the Core creates it together with
  // logs and benchmarks.
  const fs::path user = parent.Path() / "new user data";
  auto core = Launch({"-headless", "-userPath", user.string()});
  const fs::path log = user / "logs" / "coreExe.log";
  ASSERT_TRUE(Subprocess::WaitForText(log, kReady, kTimeout)) << core->Stderr();
  core->Signal(SIGTERM);
  ASSERT_EQ(core->Wait(kTimeout), 0) << core->Stderr();
  EXPECT_TRUE(fs::is_directory(user / "benchmarks"));
}

TEST_F(CoreProcessTest, AUserPathThatCannotHoldALogsFolderEndsWithStatusOne) {
  TempFolder parent;
  WriteFile(parent.Path() / "file", "not a folder");
  // The user path is a regular file, so no logs folder can be made in it; the Core ends with
  // status 1 and leaves the file untouched.
  const fs::path user = parent.Path() / "file";
  auto core = Launch({"-userPath", user.string()});
  ASSERT_EQ(core->Wait(kTimeout), 1) << core->Stderr();
  const auto lines = Messages(core->Stderr());
  EXPECT_TRUE(Has(lines, "open " + (user / "logs" / "coreExe.log").string() + ": Not a directory")) << core->Stderr();
  EXPECT_EQ(ReadFile(user), "not a folder");
}

TEST_F(CoreProcessTest, BadCommandLinePrintsTheUsageAndEndsWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each bad command line ends with status 2, prints the error line followed by the usage, and
  // never reaches the argument report.
  const std::vector<Case> cases = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-remote", "-userPath"}, "flag needs an argument: -userPath"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for -headless: parse error"},
  };
  for (const auto& c : cases) {
    auto core = Launch(c.args);
    ASSERT_EQ(core->Wait(kTimeout), 2) << core->Stderr();
    const std::string text = core->Stderr();
    EXPECT_NE(text.find("\n" + c.error + "\nUsage of "), std::string::npos) << text;
    // The usage lists -userPath with its description and default.
    EXPECT_NE(text.find("  -userPath string\n    \twhere to store the user data (default \""), std::string::npos);
    EXPECT_EQ(text.find("Command line arguments:"), std::string::npos);
  }
}

TEST_F(CoreProcessTest, HelpPrintsTheUsageAndEndsWithStatusZero) {
  // Both the single-dash and double-dash forms print the usage and end with status 0.
  for (const char* flag : {"-h", "--help"}) {
    auto core = Launch({flag});
    ASSERT_EQ(core->Wait(kTimeout), 0) << core->Stderr();
    const std::string text = core->Stderr();
    // The usage header names the program by the path it was started with.
    EXPECT_NE(text.find("Usage of " + std::string(THRAXEL_CORE_EXECUTABLE) + ":\n  -headless\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("use this flag to tell the core api to accept remote network connections"), std::string::npos);
    EXPECT_EQ(text.find("Command line arguments:"), std::string::npos);
  }
}

TEST_F(CoreProcessTest, WorkingDirectoryThatCannotBeFoundIsReported) {
  // The user-data folder then defaults to "", where the configuration cannot be
  // loaded: the start-up report still runs, then the configuration stops the Core.
  auto core = Launch({}, /*removeCwd=*/true);
  ASSERT_EQ(core->Wait(kTimeout), 1);
  const auto lines = Messages(core->Stderr());
  EXPECT_TRUE(Has(lines, "Cannot get full path: No such file or directory")) << core->Stderr();
  EXPECT_TRUE(Has(lines, "error while loading CoreConfig.bin file: open CoreConfig.bin: no such file or directory"))
      << core->Stderr();
}

TEST_F(CoreProcessTest, DiagnosticsEndpointServesThreadsAndLocks) {
  auto core = Launch({});
  ASSERT_TRUE(Subprocess::WaitForText(core->StderrPath(), kReady, kTimeout)) << core->Stderr();
  std::smatch m;
  const std::string text = core->Stderr();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Diagnostics endpoint listening on http://127\.0\.0\.1:(\d+)/)")))
      << text;
  // The port comes from the endpoint's log line; the body follows the blank line after the HTTP
  // headers.
  const std::string response = testing::HttpGet(static_cast<uint16_t>(std::stoi(m[1])), "/");
  EXPECT_TRUE(std::regex_search(response, std::regex(R"(\r\n\r\nthreads: \d+\nlocks held: \d+\n)"))) << response;
  core->Signal(SIGTERM);
  EXPECT_EQ(core->Wait(kTimeout), 0);
}

TEST_F(CoreProcessTest, DiagnosticsPortTakenIsLoggedAndTheCoreGoesOn) {
  // Hold a port, then ask the Core for it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  // This value replaces the default "0", because Launch only adds defaults for absent keys.
  auto core = Launch({}, false, {{"THRAXEL_DIAGNOSTICS_PORT", port}});
  ASSERT_TRUE(Subprocess::WaitForText(core->StderrPath(), kReady, kTimeout)) << core->Stderr();
  core->Signal(SIGTERM);
  EXPECT_EQ(core->Wait(kTimeout), 0);
  ::close(holder);
  // The failure is logged with the system error text, and the Core still reaches the ready line
  // and exits with 0.
  EXPECT_TRUE(Has(Messages(core->Stderr()),
                  "Diagnostics endpoint not started: cannot listen on 127.0.0.1:" + port + ": Address already in use"))
      << core->Stderr();
}

}  // namespace
}  // namespace thraxel::app
