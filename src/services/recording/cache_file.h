#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "resources/error.h"
#include "services/recording/posix_file.h"

namespace thraxel::recording {

// One file of the query cache, written through a 4096-byte buffer. A record
// is never split between two writes to the file, so the file always ends on
// a record boundary unless a write failed.
class CacheFile {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // Creates (or truncates) the file, permission bits 0666.
  static Result<CacheFile> Create(const std::string& path);

  CacheFile(CacheFile&&) noexcept = default;
  CacheFile& operator=(CacheFile&&) noexcept = default;

  const std::string& Path() const { return path_; }

  // Appends one record of at most kBufferSize bytes.
  Status Write(const void* record, std::size_t size);
  // Writes what the buffer holds to the file.
  Status Flush();
  // Flush, then close. Closing again does nothing.
  Status Close();

 private:
  CacheFile(std::string path, PosixFile file) : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  PosixFile file_;
  std::array<uint8_t, kBufferSize> buffer_{};
  std::size_t used_ = 0;
};

}  // namespace thraxel::recording
