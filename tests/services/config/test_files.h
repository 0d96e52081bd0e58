#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.pb.h"
#include "support/temp_folder.h"

namespace thraxel::config::testing {

// A temporary folder for a configuration, removed with everything in it.
class TempDir {
 public:
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // CoreConfig.bin in this folder.
  std::string ConfigPath() const { return File("CoreConfig.bin"); }

 private:
  thraxel::testing::TempFolder folder_{"thraxel-config"};
  std::string path_ = folder_.Path().string();
};

bool Exists(const std::string& path);
// The whole file; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// The file parsed as a Config; fails the test when it does not parse or is not
// exactly the encoding of what it holds (trailing bytes included).
::config::Config ReadConfigExactly(const std::string& path);

// Field numbers of the top-level fields of an encoded message, in wire order.
std::vector<int> TopLevelFieldNumbers(const std::string& encoded);

struct ProcessResult {
  bool exited = false;  // false: ended by a signal
  int status = 0;       // the exit status, or the signal's number
  std::string output;   // standard output and standard error together
};
// Runs the program to its end in `workingDir` (empty: ours). A program still
// running after `timeout` is killed and the test fails.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& workingDir = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace thraxel::config::testing
