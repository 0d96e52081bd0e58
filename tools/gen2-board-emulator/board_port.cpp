/*
 * Opens the board's end of the line, either as a new pseudo-terminal or as an existing terminal
 * device, and applies the line settings through serial::ConfigureLine. Both open paths then hand
 * their descriptors to a BoardPort that owns them. OpenPty also opens the other side itself and
 * can point a symbolic link at it. Each failure path closes everything opened so far before
 * returning the error. The destructor removes the link and closes the descriptors.
 */
#include "tools/gen2-board-emulator/board_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "services/hardware/serial/line_settings.h"
#include "services/hardware/serial/serial_port.h"

namespace thraxel::emulator {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

// Points `link` at `target`, replacing an existing symbolic link.
Status MakeLink(const std::string& link, const std::string& target) {
  // lstat looks at the link itself rather than its target, so a dangling link is still found and
  // replaced; a path that does not exist falls straight through to symlink.
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return Error(link + ": exists and is not a symbolic link");
    if (::unlink(link.c_str()) != 0) return Error(link + ": " + ErrnoText());
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) return Error(link + ": " + ErrnoText());
  return OkStatus();
}

}  // namespace

Result<std::unique_ptr<BoardPort>> BoardPort::OpenPty(const std::string& link) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Error("could not open a pseudo-terminal: " + ErrnoText());
  std::array<char, 128> name{};
  // All three steps must succeed before the other side has a usable name and can be opened; the
  // name goes into a 128-byte buffer.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name.data(), name.size()) != 0) {
    // The message is captured before close, which may overwrite errno.
    const std::string why = ErrnoText();
    ::close(master);
    return Error("could not set up a pseudo-terminal: " + why);
  }
  const std::string device(name.data());
  const int peer = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (peer < 0) {
    const std::string why = ErrnoText();
    ::close(master);
    return Error(device + ": " + why);
  }
  // The line settings are applied through the other side, the one the Core will open.
  if (Status st = serial::ConfigureLine(peer, serial::kBaudRate, device); !st) {
    ::close(peer);
    ::close(master);
    return st.error();
  }
  // posix_openpt was not given O_NONBLOCK, so the board's side is switched to non-blocking here.
  if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    const std::string why = ErrnoText();
    ::close(peer);
    ::close(master);
    return Error(device + ": " + why);
  }
  // The link is made last, so an earlier failure never leaves a link behind.
  if (!link.empty()) {
    if (Status st = MakeLink(link, device); !st) {
      ::close(peer);
      ::close(master);
      return st.error();
    }
  }
  return std::unique_ptr<BoardPort>(new BoardPort(master, peer, device, link));
}

Result<std::unique_ptr<BoardPort>> BoardPort::OpenDevice(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error(path + ": " + ErrnoText());
  if (!::isatty(fd)) {
    ::close(fd);
    return Error(path + ": not a terminal device");
  }
  if (Status st = serial::ConfigureLine(fd, serial::kBaudRate, path); !st) {
    ::close(fd);
    return st.error();
  }
  return std::unique_ptr<BoardPort>(new BoardPort(fd, -1, path, ""));
}

BoardPort::~BoardPort() {
  if (!link_.empty()) {
    // Remove the link only while it still points at this port.
    std::array<char, 256> target{};
    // readlink does not terminate the text, so only n bytes are compared; a target longer than 255
    // bytes is cut short, never matches, and the link is then left in place.
    const ssize_t n = ::readlink(link_.c_str(), target.data(), target.size() - 1);
    if (n > 0 && std::string(target.data(), static_cast<std::size_t>(n)) == device_) ::unlink(link_.c_str());
  }
  if (peerFd_ >= 0) ::close(peerFd_);
  ::close(fd_);
}

void BoardPort::DiscardUnread() {
  // Only a pseudo-terminal has a peer to flush; for a device, peerFd_ is -1 and nothing happens.
  if (peerFd_ >= 0) ::tcflush(peerFd_, TCIFLUSH);
}

}  // namespace thraxel::emulator
