/*
 * Tests the start-up log handling: the log path under the user folder, the shifting of older
 * generations, and exclusive creation of the new file. It also tests RotateAndOpenLog, which
 * chains these steps, prints start-up lines to the console, and then redirects logging into the
 * new file. Each test works in its own TempFolder.
 */
#include "app/log_rotation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "resources/log.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace thraxel::app {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

TEST(LogFilePathTest, JoinsUserPathLogsAndFileName) {
  // The path is normalised lexically: a trailing slash and ".." segments are folded, and an empty
  // user path gives a relative path.
  EXPECT_EQ(LogFilePath("/u"), fs::path("/u/logs/coreExe.log"));
  EXPECT_EQ(LogFilePath("/u/"), fs::path("/u/logs/coreExe.log"));
  EXPECT_EQ(LogFilePath("/u/x/../y"), fs::path("/u/y/logs/coreExe.log"));
  EXPECT_EQ(LogFilePath(""), fs::path("logs/coreExe.log"));
}

TEST(RotateLogGenerationsTest, ShiftsEveryGeneration) {
  // Which generations exist before -> contents of log, .bak, .bak1, .bak2 after.
  struct Case {
    std::vector<std::string> before;  // "" for a missing file, in order log, .bak, .bak1, .bak2
    std::vector<std::string> after;
  };
  // Each generation moves one step older: log to .bak, .bak to .bak1 and .bak1 to .bak2, and an
  // existing .bak2 is lost. Gaps move as gaps: with {"L", "", "B1", ""}, .bak1 becomes .bak2 and
  // .bak comes from the log. In every case the log name itself is left free.
  const std::vector<Case> cases = {
      {{"", "", "", ""}, {"", "", "", ""}},
      {{"L", "", "", ""}, {"", "L", "", ""}},
      {{"L", "B", "B1", ""}, {"", "L", "B", "B1"}},
      {{"L", "B", "B1", "B2"}, {"", "L", "B", "B1"}},  // the oldest is dropped
      {{"", "B", "", "B2"}, {"", "", "B", ""}},        // .bak2 is deleted even with no .bak1
      {{"L", "", "B1", ""}, {"", "L", "", "B1"}},
  };
  const std::vector<std::string> suffixes = {"", ".bak", ".bak1", ".bak2"};
  for (const auto& c : cases) {
    TempFolder dir;
    fs::create_directory(dir.Path() / "logs");
    const fs::path log = dir.Path() / "logs" / "coreExe.log";
    for (std::size_t k = 0; k < suffixes.size(); ++k) {
      if (!c.before[k].empty()) WriteFile(log.string() + suffixes[k], c.before[k]);
    }
    RotateLogGenerations(log);
    for (std::size_t k = 0; k < suffixes.size(); ++k) {
      const fs::path p = log.string() + suffixes[k];
      std::string label = ::testing::PrintToString(c.before) + " " + suffixes[k];
      if (c.after[k].empty()) {
        EXPECT_FALSE(fs::exists(p)) << label;
      } else {
        EXPECT_EQ(ReadFile(p), c.after[k]) << label;
      }
    }
  }
}

TEST(CreateLogFileTest, CreatesExclusivelyWithReadWriteForEveryone) {
  TempFolder dir;
  fs::create_directory(dir.Path() / "logs");
  const fs::path log = dir.Path() / "logs" / "coreExe.log";

  auto file = CreateLogFile(log);
  ASSERT_TRUE(file.ok()) << file.Message();
  std::fputs("line\n", *file);
  std::fclose(*file);
  EXPECT_EQ(ReadFile(log), "line\n");

  // The umask can only be read by setting it, so it is set to 0 and restored at once. The file's
  // mode is then compared with 0666 minus the mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Never reuses an existing file.
  auto again = CreateLogFile(log);
  ASSERT_FALSE(again.ok());
  // An existing file makes creation fail with "open <path>: <system error text>", and its earlier
  // contents are left untouched.
  EXPECT_EQ(again.Message(), "open " + log.string() + ": File exists");
  EXPECT_EQ(ReadFile(log), "line\n");
}

TEST(CreateLogFileTest, MissingLogsFolderFails) {
  TempFolder dir;
  const fs::path log = dir.Path() / "logs" / "coreExe.log";
  auto file = CreateLogFile(log);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.Message(), "open " + log.string() + ": No such file or directory");
  // CreateLogFile does not create missing parent folders; the later test shows that
  // RotateAndOpenLog does.
  EXPECT_FALSE(fs::exists(dir.Path() / "logs"));  // not created here
}

TEST(RotateAndOpenLogTest, WritesTheConsoleLinesThenRedirects) {
  TempFolder dir;
  fs::create_directory(dir.Path() / "logs");
  const fs::path log = dir.Path() / "logs" / "coreExe.log";
  WriteFile(log, "previous run\n");

  testing::LogCapture capture;
  auto file = RotateAndOpenLog(dir.Path().string());
  ASSERT_TRUE(file.ok()) << file.Message();
  LOG("after the switch");
  // Logging is switched back to stderr before the file is closed, so no later log line is written
  // to a closed FILE.
  log::RedirectToStderr();
  std::fclose(*file);

  // The empty line and the three start-up lines reach the console but not the file, while the line
  // logged after the switch is found in the file.
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"", "STARTING CORE", "Core log: " + log.string(),
                                      "Panic and exit will still be displayed here:", "after the switch"}));
  EXPECT_EQ(ReadFile(log.string() + ".bak"), "previous run\n");
  std::string written = ReadFile(log);
  EXPECT_NE(written.find("after the switch"), std::string::npos);
  EXPECT_EQ(written.find("STARTING CORE"), std::string::npos);
}

TEST(RotateAndOpenLogTest, ANewUserPathGetsItselfAndItsLogsFolderCreated) {
  TempFolder dir;
  const fs::path user = dir.Path() / "new" / "user";
  testing::LogCapture capture;
  auto file = RotateAndOpenLog(user.string());
  log::RedirectToStderr();
  ASSERT_TRUE(file.ok()) << file.Message();
  std::fclose(*file);
  EXPECT_TRUE(fs::is_regular_file(user / "logs" / "coreExe.log"));

  mode_t mask = ::umask(0);
  ::umask(mask);
  for (const fs::path& folder : {dir.Path() / "new", user, user / "logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // Every missing level of the path is created with mode 0755 minus the umask.
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask) << folder;
  }
}

TEST(RotateAndOpenLogTest, AUserPathThatCannotHoldALogsFolderFails) {
  TempFolder dir;
  WriteFile(dir.Path() / "file", "not a folder");
  const fs::path user = dir.Path() / "file" / "user";
  auto file = RotateAndOpenLog(user.string());
  ASSERT_FALSE(file.ok());
  // A regular file where a folder is needed makes the open fail with "Not a directory", and that
  // file keeps its contents.
  EXPECT_EQ(file.Message(), "open " + (user / "logs" / "coreExe.log").string() + ": Not a directory");
  EXPECT_EQ(ReadFile(dir.Path() / "file"), "not a folder");
}

}  // namespace
}  // namespace thraxel::app
