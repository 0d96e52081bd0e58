// The paths that end the process, observed from outside: each case runs the
// configuration service in a child process (config_probe) and then looks at its
// exit, its log and what is left on disk.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/config.pb.h"
#include "test_files.h"

namespace thraxel::config {
namespace {

namespace pb = ::config;
using testing::Exists;
using testing::ProcessResult;
using testing::ReadConfigExactly;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

// Runs config_probe on the folder with one action. The argument is appended only when it is
// non-empty, so an empty alias cannot be passed this way.
ProcessResult Probe(const TempDir& dir, const std::string& action, const std::string& argument = "") {
  std::vector<std::string> argv = {THRAXEL_CONFIG_PROBE, dir.Path(), action};
  if (!argument.empty()) argv.push_back(argument);
  return RunProcess(argv);
}

// A configuration with one input (B, 1) whose alias is `alias`.
std::string Encoded(const std::string& alias) {
  pb::Config cfg;
  pb::Input* input = cfg.add_inputs();
  input->mutable_id()->set_board_serial_number("B");
  input->mutable_id()->set_id(1);
  input->set_alias(alias);
  input->set_divider(1);
  return cfg.SerializeAsString();
}

// Each refusal at start ends with status 1 and the log line "error while loading <path>". The path
// is followed by " file:" for problems opening the file or " data:" for problems parsing it.
TEST(ConfigStartupStopTest, RefusedFilesStopTheProcessAndStayAsTheyWere) {
  struct Case {
    const char* label;
    std::function<void(const TempDir&)> prepare;
    std::string message;  // after the path
  };
  // The cut leaves the input entry's declared length longer than the bytes that follow it.
  const std::string damaged = Encoded("a calibrated stand").substr(0, 10);  // cut inside the input entry
  const std::vector<Case> cases = {
      {"one byte over the size limit", [](const TempDir& d) { WriteFile(d.ConfigPath(), std::string(100001, 'x')); },
       " file: file too large to load"},
      {"directory", [](const TempDir& d) { ASSERT_EQ(::mkdir(d.ConfigPath().c_str(), 0755), 0); },
       " file: cannot load a directory"},
      {"truncated encoding", [&](const TempDir& d) { WriteFile(d.ConfigPath(), damaged); },
       " data: cannot parse invalid wire-format data"},
      {"garbage", [](const TempDir& d) { WriteFile(d.ConfigPath(), std::string("\xff\xff\xff\xff", 4)); },
       " data: cannot parse invalid wire-format data"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.prepare(dir);
    // The file is read before starting, so the comparison proves that a refused start never
    // rewrites it.
    const auto before = ReadFile(dir.ConfigPath());
    ProcessResult r = Probe(dir, "open");
    EXPECT_TRUE(r.exited) << c.label;
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_NE(r.output.find("error while loading " + dir.ConfigPath() + c.message), std::string::npos)
        << c.label << ":\n"
        << r.output;
    EXPECT_EQ(ReadFile(dir.ConfigPath()), before) << c.label;
    EXPECT_FALSE(Exists(dir.ConfigPath() + ".tmp")) << c.label;
  }
}

TEST(ConfigStartupStopTest, AMissingFolderStopsTheProcess) {
  TempDir dir;
  // The missing folder is the user path itself, so the file path is absent/CoreConfig.bin and the
  // error names the folder.
  ProcessResult r = RunProcess({THRAXEL_CONFIG_PROBE, dir.File("absent"), "open"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("error while loading " + dir.File("absent/CoreConfig.bin") + " file: open " +
                          dir.File("absent") + ": no such file or directory"),
            std::string::npos)
      << r.output;
}

TEST(ConfigSaveStopTest, AKillBeforeTheMoveLeavesThePreviousFile) {
  TempDir dir;
  const std::string previous = Encoded("hours of calibration");
  WriteFile(dir.ConfigPath(), previous);

  // The hook raises SIGKILL after the new content is flushed beside the file. The process
  // therefore never exits normally, and the status holds the signal number instead of an exit
  // code.
  ProcessResult r = Probe(dir, "kill-before-replace", std::string(3000, 'n'));
  EXPECT_FALSE(r.exited) << r.output;
  EXPECT_EQ(r.status, SIGKILL);
  EXPECT_EQ(ReadFile(dir.ConfigPath()), previous);

  // The next start loads the previous settings and its first save cleans up.
  r = Probe(dir, "set-alias", "after restart");
  EXPECT_TRUE(r.exited && r.status == 0) << r.output;
  // The whole file must parse, and the single input shows that the new alias replaced the old
  // entry rather than adding a second one.
  pb::Config cfg = ReadConfigExactly(dir.ConfigPath());
  ASSERT_EQ(cfg.inputs_size(), 1);
  EXPECT_EQ(cfg.inputs(0).alias(), "after restart");
  EXPECT_FALSE(Exists(dir.ConfigPath() + ".tmp"));
}

TEST(ConfigSaveStopTest, AFullDiskStopsTheProcessAndLeavesThePreviousFile) {
  TempDir dir;
  const std::string previous = Encoded("hours of calibration");
  WriteFile(dir.ConfigPath(), previous);

  // Files may not grow past 1000 bytes: the 4000-byte alias cannot be written.
  ProcessResult r = Probe(dir, "file-size-limit", "1000");
  EXPECT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("write " + dir.ConfigPath() + ".tmp: file too large"), std::string::npos) << r.output;
  EXPECT_EQ(ReadFile(dir.ConfigPath()), previous);
  // The partly written temporary file is removed even though the save failed.
  EXPECT_FALSE(Exists(dir.ConfigPath() + ".tmp"));
}

// Values the service must never receive end the process with status 2, kept apart from status 1,
// which is used for file problems.
TEST(ConfigCallerErrorTest, StopTheProcessWithoutSaving) {
  struct Case {
    const char* action;
    std::string message;
  };
  for (const Case& c : {Case{"output-protocol-0", "Setting output config with protocol = 0"},
                        Case{"draft-transformation", "Draft transformations should not be persisted"}}) {
    TempDir dir;
    const std::string previous = Encoded("kept");
    WriteFile(dir.ConfigPath(), previous);
    ProcessResult r = Probe(dir, c.action);
    EXPECT_TRUE(r.exited) << c.action;
    EXPECT_EQ(r.status, 2) << c.action;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.action << ":\n" << r.output;
    // The file keeps its previous bytes, so the rejected value was not written first.
    EXPECT_EQ(ReadFile(dir.ConfigPath()), previous) << c.action;
  }
}

}  // namespace
}  // namespace thraxel::config
