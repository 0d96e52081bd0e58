#pragma once

#include <memory>
#include <string>

#include "resources/error.h"

namespace thraxel::emulator {

// The board's end of the line to the Core: the master side of a new
// pseudo-terminal (whose other side the Core opens like a serial port), or an
// existing serial device. Both are put in raw 8N1 mode at 250000 baud. The
// descriptor is non-blocking.
class BoardPort {
 public:
  // A new pseudo-terminal. The emulator keeps its other side open too, so that
  // the Core may close and reopen it at will. With a `link`, a symbolic link of
  // that name points at it while the port exists (an existing link is replaced;
  // any other file there is an error).
  static Result<std::unique_ptr<BoardPort>> OpenPty(const std::string& link = "");
  // An existing serial device, such as one end of a null-modem cable.
  static Result<std::unique_ptr<BoardPort>> OpenDevice(const std::string& path);

  ~BoardPort();
  BoardPort(const BoardPort&) = delete;
  BoardPort& operator=(const BoardPort&) = delete;

  int Fd() const { return fd_; }
  // The name the Core should open: the link if any, else the device.
  const std::string& Path() const { return link_.empty() ? device_ : link_; }
  const std::string& Device() const { return device_; }

  // Discards what the Core has not read yet: a pseudo-terminal whose other side
  // nobody reads fills up, where a real line would lose the bytes.
  void DiscardUnread();

 private:
  BoardPort(int fd, int peerFd, std::string device, std::string link)
      : fd_(fd), peerFd_(peerFd), device_(std::move(device)), link_(std::move(link)) {}

  const int fd_;
  const int peerFd_;  // the Core's side of a pseudo-terminal, kept open; -1 for a device
  const std::string device_;
  const std::string link_;
};

}  // namespace thraxel::emulator
