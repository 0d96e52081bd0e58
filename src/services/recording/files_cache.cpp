#include "services/recording/files_cache.h"

#include <fcntl.h>

#include "resources/log.h"

namespace thraxel::recording {
namespace {

// Closes the file when the last holder lets go, logging a close error.
void CloseShared(PosixFile* file) {
  Status closed = file->Close();
  if (!closed.ok()) LOG("{}", closed.Message());
  delete file;
}

}  // namespace

Result<std::shared_ptr<const PosixFile>> FilesCache::Open(const std::string& name) {
  MonitoredLock guard(mutex_);
  if (auto it = files_.find(name); it != files_.end()) return it->second;
  Result<PosixFile> opened = PosixFile::Open(name, O_RDONLY);
  if (!opened.ok()) return opened.error();
  LOG("Opened file: {}", name);
  std::shared_ptr<const PosixFile> file(new PosixFile(std::move(*opened)), CloseShared);
  files_.emplace(name, file);
  return file;
}

void FilesCache::Close() {
  std::map<std::string, std::shared_ptr<const PosixFile>> closing;
  {
    MonitoredLock guard(mutex_);
    closing.swap(files_);
  }
  for (const auto& [name, file] : closing) LOG("Closing file: {}", name);
  // Dropped on return: files that no reader holds are closed now.
}

}  // namespace thraxel::recording
