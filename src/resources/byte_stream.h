#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "resources/error.h"

namespace thraxel::resources {

// A byte stream with read, write and close, such as an open serial port.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Blocks until at least one byte is available (or the stream is closed or
  // fails) and returns the number of bytes read.
  virtual Result<std::size_t> Read(std::span<uint8_t> buffer) = 0;
  virtual Result<std::size_t> Write(std::span<const uint8_t> data) = 0;
  virtual Status Close() = 0;
};

}  // namespace thraxel::resources
