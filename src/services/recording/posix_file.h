#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "resources/error.h"

namespace thraxel::recording {

// The message of a failed file-system call: "<operation> <path>: <reason>".
Error FileError(std::string_view operation, std::string_view path, int errnum);

// An open file descriptor. Move-only; the destructor closes a file still open.
class PosixFile {
 public:
  PosixFile() = default;
  PosixFile(PosixFile&& other) noexcept;
  PosixFile& operator=(PosixFile&& other) noexcept;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile();

  // open(2) with O_CLOEXEC added.
  static Result<PosixFile> Open(const std::string& path, int flags, mode_t mode = 0666);

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Writes all bytes at the current position, going on after partial writes.
  // `written` receives the number of bytes written, also on failure.
  Status WriteAll(const void* data, std::size_t size, std::size_t& written);

  // Reads up to `size` bytes at `offset` without moving the file position;
  // fewer only at the end of the file. Safe to call from several threads.
  Result<std::size_t> ReadAt(void* buffer, std::size_t size, uint64_t offset) const;

  Status Truncate(uint64_t size);
  Status Sync();

  // Closes the descriptor; the file counts as closed even when this fails.
  Status Close();

 private:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Creates one folder level with permission bits 0755. `created` tells whether
// this call made it (false when it existed already).
Status MakeFolder(const std::string& path, bool& created);

// Reads a whole file.
Result<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `contents` so that the file is never seen half-written:
// the contents go to a file beside it ("<path>.tmp"), which is then moved over
// the old file. With `sync` the new file, and then the rename, are flushed to
// the disk first. The new file has permission bits 0666.
Status ReplaceFile(const std::string& path, std::string_view contents, bool sync = true);

}  // namespace thraxel::recording
