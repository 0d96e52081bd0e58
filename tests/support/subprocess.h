#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace thraxel::testing {

// A child process with its standard output and error going to files.
class Subprocess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program name
    std::filesystem::path cwd;
    bool removeCwd = false;                  // remove `cwd` after entering it, before the program starts
    std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
  };

  Subprocess(const std::string& program, const Options& options, const std::filesystem::path& outputDir);
  ~Subprocess();  // kills the child if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int signal);
  // The exit status (-signal when the child ended through a signal), or nullopt
  // when the child has not ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `file` (e.g. the standard error file) contains `text`.
  static bool WaitForText(const std::filesystem::path& file, const std::string& text,
                          std::chrono::milliseconds timeout = kHangLimit);
  const std::filesystem::path& StderrPath() const { return stderrPath_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stdoutPath_;
  std::filesystem::path stderrPath_;
};

}  // namespace thraxel::testing
