/*
 * Implements the serial port as a PosixPort over a non-blocking terminal descriptor, plus an
 * eventfd used only to wake waiters. Read and Write register through Enter and Leave, then loop
 * between the system call and WaitReady, which polls both descriptors. Close sets closing_,
 * signals the eventfd, waits until users_ reaches zero and only then closes both descriptors.
 * OpenPort opens, checks and configures the device before building the port.
 */
#include "services/hardware/serial/posix_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/hardware/serial/line_settings.h"
#include "services/hardware/serial/serial_port.h"

namespace thraxel::serial {
namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

constexpr const char* kClosedText = "port is closed";

}  // namespace

PosixPort::PosixPort(std::string name, int fd, int wakeFd) : name_(std::move(name)), fd_(fd), wakeFd_(wakeFd) {}

PosixPort::~PosixPort() { (void)Close(); }

// The check and the count happen under one lock. So Close either sees this call in users_ and
// waits for it, or the call sees closing_ and never touches the descriptors.
bool PosixPort::Enter() {
  MonitoredLock guard(mutex_);
  if (closing_) return false;
  ++users_;
  return true;
}

void PosixPort::Leave() {
  bool last = false;
  {
    MonitoredLock guard(mutex_);
    // Only the call that drops users_ to zero after closing began wakes Close.
    last = --users_ == 0 && closing_;
  }
  if (last) idle_.notify_all();
}

Status PosixPort::WaitReady(short events, const char* operation) {
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    // A timeout of -1 means no timeout: only readiness, the wake eventfd or an error ends the
    // wait.
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string(operation) + " " + name_ + ": " + ErrnoText(errno));
    }
    // The wake descriptor is checked first, so a Close wins even when data is also ready.
    if (fds[1].revents != 0) return Error(kClosedText);
    if ((fds[0].revents & events) != 0) return OkStatus();
    if ((fds[0].revents & POLLNVAL) != 0) return Error(std::string(operation) + " " + name_ + ": invalid descriptor");
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      return Error(std::string(operation) + " " + name_ + ": port disconnected");
    }
  }
}

Result<std::size_t> PosixPort::Read(std::span<uint8_t> buffer) {
  if (!Enter()) return Error(kClosedText);
  struct Exit {
    PosixPort* port;
    ~Exit() { port->Leave(); }
  } exit{this};
  // An empty buffer returns 0 without polling, because a read result of 0 is otherwise treated as
  // a disconnect.
  if (buffer.empty()) return std::size_t{0};
  for (;;) {
    if (Status ready = WaitReady(POLLIN, "read"); !ready) return ready.error();
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Error("read " + name_ + ": port disconnected");
    // The descriptor is non-blocking, so a wake-up without data ends in EAGAIN and goes back to
    // polling.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return Error("read " + name_ + ": " + ErrnoText(errno));
  }
}

Result<std::size_t> PosixPort::Write(std::span<const uint8_t> data) {
  if (!Enter()) return Error(kClosedText);
  struct Exit {
    PosixPort* port;
    ~Exit() { port->Leave(); }
  } exit{this};
  std::size_t written = 0;
  while (written < data.size()) {
    // For example, for 100 bytes of which 60 are accepted, the next write starts at offset 60 with
    // 40. On EAGAIN the loop polls for POLLOUT before retrying.
    const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error("write " + name_ + ": " + ErrnoText(errno));
    if (Status ready = WaitReady(POLLOUT, "write"); !ready) return ready.error();
  }
  return written;
}

Status PosixPort::Close() {
  {
    MonitoredLock guard(mutex_);
    if (closing_) return OkStatus();
    closing_ = true;
  }
  // Nothing reads the eventfd, so it stays readable and wakes every poll in progress and every
  // later one.
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  {
    MonitoredLock guard(mutex_);
    // Calls in progress see the wake-up and leave promptly.
    while (users_ > 0) idle_.wait(mutex_);
  }
  ::close(wakeFd_);
  if (::close(fd_) != 0) return Error("close " + name_ + ": " + ErrnoText(errno));
  return OkStatus();
}

Result<std::unique_ptr<resources::ByteStream>> OpenPort(const std::string& name, uint32_t baudRate) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error("could not open serial port " + name + ": " + ErrnoText(errno));
  if (!::isatty(fd)) {
    ::close(fd);
    return Error("could not open serial port " + name + ": not a terminal device");
  }
  if (Status configured = ConfigureLine(fd, baudRate, name); !configured) {
    ::close(fd);
    return configured.error();
  }
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    // errno is saved before close, which may change it.
    const int error = errno;
    ::close(fd);
    return Error("could not open serial port " + name + ": " + ErrnoText(error));
  }
  return std::unique_ptr<resources::ByteStream>(std::make_unique<PosixPort>(name, fd, wakeFd));
}

}  // namespace thraxel::serial
