/*
 * Runs every stream call through Recover, which returns the wrapped stream's result unchanged, or,
 * when the call throws, an Error that names the operation and the exception's message.
 */
#include "resources/recovering_stream.h"

#include <exception>
#include <string>

namespace thraxel::resources {
namespace {

template <typename Fn>
auto Recover(const char* operation, Fn&& fn) -> decltype(fn()) {
  std::string what;
  try {
    return fn();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  // Only reached after a catch; the Error converts to the wrapped call's Result or Status type.
  return Error(std::string(operation) + " panicked within serial library: " + what);
}

}  // namespace

Result<std::size_t> RecoveringStream::Read(std::span<uint8_t> buffer) {
  return Recover("READ", [&] { return stream_->Read(buffer); });
}

Result<std::size_t> RecoveringStream::Write(std::span<const uint8_t> data) {
  return Recover("WRITE", [&] { return stream_->Write(data); });
}

Status RecoveringStream::Close() {
  return Recover("CLOSE", [&] { return stream_->Close(); });
}

}  // namespace thraxel::resources
