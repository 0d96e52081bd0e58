/*
 * Wraps a POSIX descriptor with its path, so every failure becomes an "<operation> <path>:
 * <reason>" error, and builds whole-file helpers on it. Open retries on EINTR; writes and
 * positional reads loop over partial transfers. A move hands the descriptor over and leaves -1 in
 * the source, which the destructor and Close treat as closed. ReplaceFile writes a ".tmp" sibling,
 * optionally syncs it, closes it and renames it over the target, then syncs the folder.
 */
#include "services/recording/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace thraxel::recording {

Error FileError(std::string_view operation, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", operation, path, std::strerror(errnum)));
}

PosixFile::PosixFile(PosixFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PosixFile& PosixFile::operator=(PosixFile&& other) noexcept {
  if (this != &other) {
    // The target's own descriptor is closed before it takes the other's, so it is not leaked.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PosixFile> PosixFile::Open(const std::string& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    // Retried while a signal interrupts the call.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileError("open", path, errno);
  return PosixFile(fd, path);
}

Status PosixFile::WriteAll(const void* data, std::size_t size, std::size_t& written) {
  written = 0;
  const auto* bytes = static_cast<const char*>(data);
  while (written < size) {
    const ssize_t n = ::write(fd_, bytes + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("write", path_, errno);
    }
    // A zero-byte write would make the loop spin forever, so it is reported as EIO.
    if (n == 0) return FileError("write", path_, EIO);
    written += static_cast<std::size_t>(n);
  }
  return OkStatus();
}

Result<std::size_t> PosixFile::ReadAt(void* buffer, std::size_t size, uint64_t offset) const {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // pread leaves the shared file position alone, so readers sharing one descriptor do not
    // disturb each other.
    const ssize_t n = ::pread(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("read", path_, errno);
    }
    // End of file: the short count is returned. Asking 100 bytes with 40 left gives 40.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status PosixFile::Truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return FileError("truncate", path_, errno);
  // ftruncate does not move the position; without the seek, the next WriteAll would write past the
  // new end and leave a gap.
  if (::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) return FileError("seek", path_, errno);
  return OkStatus();
}

Status PosixFile::Sync() {
  if (::fsync(fd_) != 0) return FileError("sync", path_, errno);
  return OkStatus();
}

Status PosixFile::Close() {
  if (fd_ < 0) return OkStatus();
  // Cleared before closing, so a second Close or the destructor does not close the number again.
  const int fd = std::exchange(fd_, -1);
  // After close(2) the descriptor is released even on error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return FileError("close", path_, errno);
  return OkStatus();
}

Status MakeFolder(const std::string& path, bool& created) {
  created = false;
  if (::mkdir(path.c_str(), 0755) == 0) {
    created = true;
    return OkStatus();
  }
  const int err = errno;
  // EEXIST is success only when the existing path is a directory (created stays false); a file
  // there reports the mkdir error.
  if (err == EEXIST) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return OkStatus();
  }
  return FileError("mkdir", path, err);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  Result<PosixFile> file = PosixFile::Open(path, O_RDONLY);
  if (!file.ok()) return file.error();
  std::string contents;
  uint64_t offset = 0;
  for (;;) {
    const std::size_t chunk = 64 * 1024;
    // The buffer grows 64 KiB per round. A 150 KiB file reads 64, 64, then 22 KiB and stops on the
    // short read; an exact 128 KiB file needs one more round that reads 0.
    contents.resize(offset + chunk);
    Result<std::size_t> n = file->ReadAt(contents.data() + offset, chunk, offset);
    if (!n.ok()) return n.error();
    offset += *n;
    if (*n < chunk) break;
  }
  contents.resize(offset);
  return contents;
}

Status ReplaceFile(const std::string& path, std::string_view contents, bool sync) {
  const std::string beside = path + ".tmp";
  Result<PosixFile> file = PosixFile::Open(beside, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return file.error();
  std::size_t written = 0;
  Status status = file->WriteAll(contents.data(), contents.size(), written);
  // Close runs even after a failed write or sync, releasing the descriptor; the first error is the
  // one returned.
  if (status.ok() && sync) status = file->Sync();
  Status closed = file->Close();
  if (status.ok()) status = closed;
  if (status.ok() && ::rename(beside.c_str(), path.c_str()) != 0) status = FileError("rename", beside, errno);
  if (!status.ok()) {
    ::unlink(beside.c_str());
    return status;
  }
  if (!sync) return OkStatus();
  // Make the rename itself durable. A failure here leaves a complete file in
  // place, so it is not reported.
  const std::size_t slash = path.find_last_of('/');
  // "a/b" gives "a", "/b" gives "/", and "b" gives ".".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return OkStatus();
}

}  // namespace thraxel::recording
