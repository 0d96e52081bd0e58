#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>

#include "resources/byte_stream.h"
#include "resources/monitored_mutex.h"

namespace thraxel::serial {

// An open terminal device read and written with poll(), so that Close from
// another task wakes a blocked Read or Write at once (through an eventfd) and
// the descriptor is released only when no call uses it any more.
class PosixPort final : public resources::ByteStream {
 public:
  // Takes ownership of both descriptors.
  PosixPort(std::string name, int fd, int wakeFd);
  ~PosixPort() override;
  PosixPort(const PosixPort&) = delete;
  PosixPort& operator=(const PosixPort&) = delete;

  Result<std::size_t> Read(std::span<uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const uint8_t> data) override;
  Status Close() override;

  int Descriptor() const { return fd_; }

 private:
  // Registers a call that uses the descriptors; false once closing.
  bool Enter();
  void Leave();
  // Waits until `fd_` is ready for `events` or the port is closing.
  Status WaitReady(short events, const char* operation);

  const std::string name_;
  const int fd_;
  const int wakeFd_;
  MonitoredMutex mutex_;
  std::condition_variable_any idle_;
  int users_ = 0;
  bool closing_ = false;
};

}  // namespace thraxel::serial
