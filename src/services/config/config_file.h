#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "resources/error.h"

namespace thraxel::config {

inline constexpr std::string_view kConfigFileName = "CoreConfig.bin";
// Larger files are refused at start-up.
inline constexpr std::size_t kMaxConfigFileSize = 100000;

// The path of the configuration file in the user-data folder, joined and
// cleaned lexically; an empty folder gives the bare file name.
std::string ConfigFilePath(std::string_view userPath);

// The configuration file on disk, held open for as long as this object lives.
//
// Saving never edits the file in place: the new content goes to a file beside it
// (same name plus ".tmp"), is flushed to the disk, and is then renamed over the
// old file, and the folder is flushed too. Whatever happens midway (a full disk,
// a crash, the process being killed), the file holds either the old or the new
// content, never a mix or a truncated one. The object then holds the new file.
class ConfigFile {
 public:
  // Checks the file (a missing one is fine; more than kMaxConfigFileSize bytes:
  // "file too large to load"; a directory: "cannot load a directory") and opens
  // it for reading and writing, creating it empty when absent.
  static Result<std::unique_ptr<ConfigFile>> Open(std::string path);

  ~ConfigFile();
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  const std::string& Path() const { return path_; }

  // The whole content, as long as the open file reports.
  Result<std::string> ReadAll() const;

  // Makes `content` the whole content of the file (see the class comment). On
  // failure the previous content is untouched and no temporary file is left.
  Status Replace(std::string_view content);

 private:
  ConfigFile(std::string path, std::string name, int dirFd, int fd, mode_t mode)
      : path_(std::move(path)), name_(std::move(name)), dirFd_(dirFd), fd_(fd), mode_(mode) {}

  std::string TempName() const { return name_ + ".tmp"; }

  std::string path_;  // as given, for messages
  std::string name_;  // the file's name inside its folder
  int dirFd_;         // the folder, held to create, rename and flush in it
  int fd_;            // the current file
  mode_t mode_;       // permission bits every new version gets
};

// Test hook: runs during every save after the new content has been written and
// flushed beside the file, just before it is moved into place. An error makes
// the save fail there. Pass nullptr to remove.
void SetBeforeReplaceHookForTesting(std::function<Status()> hook);

}  // namespace thraxel::config
