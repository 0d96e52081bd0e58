/*
 * Exercises ConfigFile against real files, using a fresh TempDir for each case. Open checks the
 * file's size, its type and its folder. Replace writes the new content to a sibling .tmp file and
 * then moves it over CoreConfig.bin. The hook set with SetBeforeReplaceHookForTesting runs between
 * those two steps, so a test can make Replace fail there and check that both the old file and the
 * object's view of it survive.
 */
#include "services/config/config_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "test_files.h"

namespace thraxel::config {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(ConfigFilePathTest, JoinsLexically) {
  // Joining is purely lexical: an empty folder or "." leaves the bare file name, and "a//b/../c"
  // collapses to "a/c" without touching the disk.
  EXPECT_EQ(ConfigFilePath(""), "CoreConfig.bin");
  EXPECT_EQ(ConfigFilePath("."), "CoreConfig.bin");
  EXPECT_EQ(ConfigFilePath("data"), "data/CoreConfig.bin");
  EXPECT_EQ(ConfigFilePath("/home/op/data/"), "/home/op/data/CoreConfig.bin");
  EXPECT_EQ(ConfigFilePath("a//b/../c"), "a/c/CoreConfig.bin");
}

TEST(ConfigFileTest, OpenChecksTheFile) {
  struct Case {
    const char* label;
    std::function<void(const TempDir&)> prepare;
    std::string want;  // empty: opens
    std::string content;
  };
  // The limit is 100000 bytes inclusive: a file of exactly that size opens and reads back whole,
  // while one more byte is refused.
  const std::vector<Case> cases = {
      {"missing file is created empty", [](const TempDir&) {}, "", ""},
      {"empty file", [](const TempDir& d) { WriteFile(d.ConfigPath(), ""); }, "", ""},
      {"exactly the size limit", [](const TempDir& d) { WriteFile(d.ConfigPath(), std::string(100000, 'x')); }, "",
       std::string(100000, 'x')},
      {"one byte over the size limit", [](const TempDir& d) { WriteFile(d.ConfigPath(), std::string(100001, 'x')); },
       "file too large to load", ""},
      {"directory", [](const TempDir& d) { ASSERT_EQ(::mkdir(d.ConfigPath().c_str(), 0755), 0); },
       "cannot load a directory", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.prepare(dir);
    auto file = ConfigFile::Open(dir.ConfigPath());
    if (!c.want.empty()) {
      ASSERT_FALSE(file.ok()) << c.label;
      EXPECT_EQ(file.Message(), c.want) << c.label;
      continue;
    }
    ASSERT_TRUE(file.ok()) << c.label << ": " << file.Message();
    // Opening a missing file creates it, so the first case finds an empty file afterwards.
    EXPECT_TRUE(Exists(dir.ConfigPath())) << c.label;
    auto content = (*file)->ReadAll();
    ASSERT_TRUE(content.ok()) << c.label;
    EXPECT_EQ(*content, c.content) << c.label;
  }
}

TEST(ConfigFileTest, OpenFailsInAMissingFolder) {
  TempDir dir;
  auto file = ConfigFile::Open(dir.File("absent/CoreConfig.bin"));
  ASSERT_FALSE(file.ok());
  // The error names the absent folder, not the file inside it.
  EXPECT_EQ(file.Message(), "open " + dir.File("absent") + ": no such file or directory");
}

TEST(ConfigFileTest, ReplaceLeavesExactlyTheNewContent) {
  TempDir dir;
  auto file = ConfigFile::Open(dir.ConfigPath());
  ASSERT_TRUE(file.ok());
  // Writing 5000 bytes and then shorter content shows that no tail of the longer version is left
  // behind, down to an empty file.
  ASSERT_TRUE((*file)->Replace(std::string(5000, 'L')).ok());
  EXPECT_EQ(ReadFile(dir.ConfigPath()), std::string(5000, 'L'));
  ASSERT_TRUE((*file)->Replace("short").ok());
  EXPECT_EQ(ReadFile(dir.ConfigPath()), "short");
  ASSERT_TRUE((*file)->Replace("").ok());
  EXPECT_EQ(ReadFile(dir.ConfigPath()), "");
  EXPECT_FALSE(Exists(dir.ConfigPath() + ".tmp"));

  // The object holds the new file, not the replaced one.
  ASSERT_TRUE((*file)->Replace("held").ok());
  EXPECT_EQ(*(*file)->ReadAll(), "held");
}

TEST(ConfigFileTest, ReplaceKeepsThePermissionBits) {
  TempDir dir;
  WriteFile(dir.ConfigPath(), "old");
  ASSERT_EQ(::chmod(dir.ConfigPath().c_str(), 0640), 0);
  auto file = ConfigFile::Open(dir.ConfigPath());
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE((*file)->Replace("new").ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.ConfigPath().c_str(), &st), 0);
  // Only the permission bits are compared: 0640, set before opening, must survive the swap to a
  // new file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ConfigFileTest, ReplaceOverwritesAStaleTemporaryFile) {
  TempDir dir;
  // A leftover .tmp longer than the new content must not leave its extra bytes in the result.
  WriteFile(dir.ConfigPath() + ".tmp", std::string(300, 'S'));
  auto file = ConfigFile::Open(dir.ConfigPath());
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE((*file)->Replace("new").ok());
  EXPECT_EQ(ReadFile(dir.ConfigPath()), "new");
  EXPECT_FALSE(Exists(dir.ConfigPath() + ".tmp"));
}

TEST(ConfigFileTest, FailedReplaceLeavesThePreviousContent) {
  TempDir dir;
  WriteFile(dir.ConfigPath(), "previous");
  auto file = ConfigFile::Open(dir.ConfigPath());
  ASSERT_TRUE(file.ok());

  // The hook's error takes the place of the move. It is cleared right after because the hook is
  // set by a free function, not on one file object.
  SetBeforeReplaceHookForTesting([] { return Status(Error("write CoreConfig.bin.tmp: no space left on device")); });
  Status failed = (*file)->Replace(std::string(1000, 'n'));
  SetBeforeReplaceHookForTesting(nullptr);

  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.Message(), "write CoreConfig.bin.tmp: no space left on device");
  EXPECT_EQ(ReadFile(dir.ConfigPath()), "previous");
  EXPECT_FALSE(Exists(dir.ConfigPath() + ".tmp"));
  EXPECT_EQ(*(*file)->ReadAll(), "previous");

  // The object stays usable after a failed Replace.
  ASSERT_TRUE((*file)->Replace("next").ok());
  EXPECT_EQ(ReadFile(dir.ConfigPath()), "next");
}

TEST(ConfigFileTest, ReplaceFailsWhenTheTemporaryFileCannotBeMade) {
  TempDir dir;
  WriteFile(dir.ConfigPath(), "previous");
  auto file = ConfigFile::Open(dir.ConfigPath());
  ASSERT_TRUE(file.ok());
  // Unlike a stale regular file, a directory at the temporary path is not cleared away: Replace
  // reports the open failure and the original stays.
  ASSERT_EQ(::mkdir((dir.ConfigPath() + ".tmp").c_str(), 0755), 0);
  Status failed = (*file)->Replace("new");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.Message(), "open " + dir.ConfigPath() + ".tmp: file exists");
  EXPECT_EQ(ReadFile(dir.ConfigPath()), "previous");
}

}  // namespace
}  // namespace thraxel::config
