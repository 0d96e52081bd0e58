#pragma once

#include <map>
#include <memory>
#include <string>

#include "resources/error.h"
#include "resources/monitored_mutex.h"
#include "services/recording/posix_file.h"

namespace thraxel::recording {

// The sample files of one test opened for reading, shared by all its readers.
// Readers use positional reads, so one open file serves them all.
class FilesCache {
 public:
  FilesCache() = default;
  FilesCache(const FilesCache&) = delete;
  FilesCache& operator=(const FilesCache&) = delete;

  // The cached file, or the file opened for reading ("Opened file: <name>" is
  // logged) and cached. An open error is returned and nothing is cached.
  Result<std::shared_ptr<const PosixFile>> Open(const std::string& name);

  // Forgets every cached file, logging "Closing file: <name>" for each. A file
  // is closed as soon as no reader holds it any more, so a reader in the middle
  // of a read is never left with a descriptor that was closed (or reused)
  // under it.
  void Close();

 private:
  MonitoredMutex mutex_;
  std::map<std::string, std::shared_ptr<const PosixFile>> files_;
};

}  // namespace thraxel::recording
