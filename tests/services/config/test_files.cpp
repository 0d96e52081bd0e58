/*
 * Gives configuration tests helpers for checking, reading and writing files, and a strict reader
 * that accepts a file only when it is the exact serialisation of the Config it parses to. A
 * wire-level walker lists top-level field numbers, and a process runner starts a program with
 * stdout and stderr captured in a temporary file. The runner polls until the program exits or a
 * deadline passes, then returns the exit status or signal and the output. Failures are reported
 * through gtest, not thrown.
 */
#include "test_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace thraxel::config::testing {

bool Exists(const std::string& path) {
  std::error_code ignored;
  // symlink_status makes a dangling link count as existing; on error the status reads as not
  // found, giving false.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // ASSERT in a void helper returns only from this helper, so the calling test goes on running.
  ASSERT_TRUE(out.good()) << path;
}

::config::Config ReadConfigExactly(const std::string& path) {
  ::config::Config cfg;
  auto content = ReadFile(path);
  EXPECT_TRUE(content.has_value()) << path;
  if (!content) return cfg;
  EXPECT_TRUE(cfg.ParseFromString(*content)) << path;
  // Re-serialising and comparing catches trailing bytes and fields stored out of field-number
  // order.
  EXPECT_EQ(cfg.SerializeAsString(), *content) << "the file is not exactly the encoding of its configuration";
  return cfg;
}

std::vector<int> TopLevelFieldNumbers(const std::string& encoded) {
  std::vector<int> numbers;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(encoded.data()),
                                            static_cast<int>(encoded.size()));
  // ReadTag returns 0 at the end of input or on an invalid tag, which ends the loop.
  while (uint32_t tag = in.ReadTag()) {
    // The low three bits are the wire type; for example, tag 0x12 is field 2 with wire type 2.
    numbers.push_back(static_cast<int>(tag >> 3));
    if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) {
      ADD_FAILURE() << "malformed encoding";
      break;
    }
  }
  return numbers;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& workingDir,
                         std::chrono::milliseconds timeout) {
  ProcessResult result;
  // The folder lives until return, after the output has been read.
  TempDir outputDir;
  const std::string outputPath = outputDir.File("output");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens the file as stdout first, and only then is stderr duplicated onto it, so this
  // order matters.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());

  std::vector<char*> args;
  // posix_spawn takes non-const pointers; the strings in argv outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  const int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << err;
    return result;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // WNOHANG makes this a poll, repeated every 10 ms until the deadline.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid failed";
      return result;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << argv[0] << " still runs after " << timeout.count() << " ms";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.exited = WIFEXITED(status);
  // The status holds either the exit code or the signal number, and `exited` tells which.
  result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  result.output = ReadFile(outputPath).value_or("");
  return result;
}

}  // namespace thraxel::config::testing
