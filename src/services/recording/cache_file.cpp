/*
 * Collects query-cache records in a memory buffer and writes them to a POSIX file one whole buffer
 * at a time, flushing before any record that would not fit.
 */
#include "services/recording/cache_file.h"

#include <fcntl.h>

#include <cstring>
#include <utility>

namespace thraxel::recording {

Result<CacheFile> CacheFile::Create(const std::string& path) {
  Result<PosixFile> file = PosixFile::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return file.error();
  return CacheFile(path, std::move(*file));
}

Status CacheFile::Write(const void* record, std::size_t size) {
  // With 4000 bytes held, a 200-byte record first flushes the buffer, and after a full flush it is
  // copied to the front of the buffer.
  if (used_ + size > kBufferSize) {
    if (Status flushed = Flush(); !flushed.ok()) return flushed;
  }
  std::memcpy(buffer_.data() + used_, record, size);
  used_ += size;
  return OkStatus();
}

Status CacheFile::Flush() {
  if (used_ == 0) return OkStatus();
  if (!file_.IsOpen()) return Error("write " + path_ + ": file already closed");
  std::size_t written = 0;
  Status status = file_.WriteAll(buffer_.data(), used_, written);
  // Whatever was written is gone from the buffer; a failed file keeps failing.
  std::memmove(buffer_.data(), buffer_.data() + written, used_ - written);
  used_ -= written;
  return status;
}

Status CacheFile::Close() {
  if (!file_.IsOpen()) return OkStatus();
  Status flushed = Flush();
  // The file is closed even when the flush failed, and in that case the flush's error is the one
  // returned.
  Status closed = file_.Close();
  return flushed.ok() ? closed : flushed;
}

}  // namespace thraxel::recording
