/*
 * Holds the configuration file and its folder open as descriptors, and saves by writing a
 * temporary file beside it, flushing it, and renaming it over the file. Open checks the path and
 * opens both descriptors. ReadAll reads through the file descriptor, and Replace swaps in the new
 * file and then holds the renamed descriptor, so later reads see the saved content. The test hook
 * is a global guarded by a mutex and runs inside each Replace just before the rename.
 */
#include "services/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

namespace thraxel::config {
namespace {

// "<op> <path>: <reason>", the reason in lower case as the rest of our messages.
Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Only the first byte is lowered, so "Permission denied" becomes "permission denied".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(std::string(op) + " " + std::string(path) + ": " + reason);
}

std::mutex hookMutex;
std::function<Status()> beforeReplaceHook;

Status RunBeforeReplaceHook() {
  // The hook is copied under the lock and called after the lock is released, so a hook that runs
  // long or calls SetBeforeReplaceHookForTesting neither holds nor re-takes the mutex.
  std::function<Status()> hook;
  {
    std::lock_guard guard(hookMutex);
    hook = beforeReplaceHook;
  }
  return hook ? hook() : OkStatus();
}

Status WriteAll(int fd, std::string_view content, std::string_view pathForMessages) {
  std::size_t done = 0;
  // write may store fewer bytes than asked; the loop resumes after the stored part and retries on
  // EINTR.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", pathForMessages, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return OkStatus();
}

}  // namespace

std::string ConfigFilePath(std::string_view userPath) {
  if (userPath.empty()) return std::string(kConfigFileName);
  // Example: "data/./cfg/" gives "data/cfg/CoreConfig.bin".
  return (std::filesystem::path(userPath) / kConfigFileName).lexically_normal().string();
}

Result<std::unique_ptr<ConfigFile>> ConfigFile::Open(std::string path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is not an error here, because openat below creates it.
    if (errno != ENOENT) return ErrnoError("stat", path, errno);
  } else {
    // The size test comes first: it also catches a directory that reports a large size.
    if (st.st_size > static_cast<off_t>(kMaxConfigFileSize)) return Error("file too large to load");
    if (S_ISDIR(st.st_mode)) return Error("cannot load a directory");
  }

  const std::filesystem::path fsPath(path);
  std::string dir = fsPath.parent_path().string();
  if (dir.empty()) dir = ".";
  const std::string name = fsPath.filename().string();

  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return ErrnoError("open", dir, errno);
  const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755);
  if (fd < 0) {
    const int err = errno;
    ::close(dirFd);
    return ErrnoError("open", path, err);
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    ::close(dirFd);
    return ErrnoError("stat", path, err);
  }
  return std::unique_ptr<ConfigFile>(new ConfigFile(std::move(path), name, dirFd, fd, st.st_mode & 07777));
}

ConfigFile::~ConfigFile() {
  ::close(fd_);
  ::close(dirFd_);
}

Result<std::string> ConfigFile::ReadAll() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return ErrnoError("stat", path_, errno);
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    // pread at the running offset fills the buffer without moving the file position, and a short
    // read just continues the loop.
    const ssize_t n = ::pread(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path_, errno);
    }
    if (n == 0) break;  // shrank since the size was taken
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  return content;
}

Status ConfigFile::Replace(std::string_view content) {
  const std::string tempName = TempName();
  const std::string tempPath = path_ + ".tmp";

  // A leftover of an interrupted save is stale by definition.
  ::unlinkat(dirFd_, tempName.c_str(), 0);
  // O_EXCL makes the open fail if the name exists again after the unlink, and O_NOFOLLOW refuses a
  // symbolic link at that name, so content is only written to a file this call created.
  const int tempFd = ::openat(dirFd_, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (tempFd < 0) return ErrnoError("open", tempPath, errno);

  auto fail = [&](Error error) -> Status {
    ::close(tempFd);
    ::unlinkat(dirFd_, tempName.c_str(), 0);
    return error;
  };

  // The temporary file starts as 0600 and gets the live file's permission bits before any content
  // is written.
  if (::fchmod(tempFd, mode_) != 0) return fail(ErrnoError("chmod", tempPath, errno));
  if (Status written = WriteAll(tempFd, content, tempPath); !written) return fail(written.error());
  // Flushing before the rename means the real name is never given content that has not reached the
  // disk.
  if (::fsync(tempFd) != 0) return fail(ErrnoError("sync", tempPath, errno));
  if (Status hook = RunBeforeReplaceHook(); !hook) return fail(hook.error());
  if (::renameat(dirFd_, tempName.c_str(), dirFd_, name_.c_str()) != 0) {
    return fail(ErrnoError("rename", tempPath, errno));
  }

  // The new file is in place: hold it from now on.
  ::close(fd_);
  // tempFd now refers to the file under name_, so it is kept rather than closed.
  fd_ = tempFd;

  // Make the rename itself durable. Some file systems cannot flush a folder.
  if (::fsync(dirFd_) != 0 && errno != EINVAL) return ErrnoError("sync", path_, errno);
  return OkStatus();
}

void SetBeforeReplaceHookForTesting(std::function<Status()> hook) {
  std::lock_guard guard(hookMutex);
  beforeReplaceHook = std::move(hook);
}

}  // namespace thraxel::config
