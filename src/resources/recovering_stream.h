#pragma once

#include <memory>

#include "resources/byte_stream.h"

namespace thraxel::resources {

// Wraps a byte stream so that a fault raised inside it (a C++ exception from the
// serial layer) becomes an ordinary error, ending one connection instead of the
// process. Results of the wrapped stream pass through unchanged.
class RecoveringStream final : public ByteStream {
 public:
  explicit RecoveringStream(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

  Result<std::size_t> Read(std::span<uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const uint8_t> data) override;
  Status Close() override;

 private:
  std::unique_ptr<ByteStream> stream_;
};

inline std::unique_ptr<ByteStream> NewRrwc(std::unique_ptr<ByteStream> stream) {
  return std::make_unique<RecoveringStream>(std::move(stream));
}

}  // namespace thraxel::resources
