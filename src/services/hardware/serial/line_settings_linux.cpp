// Kept apart from every file that includes <termios.h>: the kernel's termios2
// definitions in <asm/termbits.h> clash with the C library's.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "services/hardware/serial/line_settings.h"

namespace thraxel::serial {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

Result<uint32_t> ReadBaudRate(int fd) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return Error("could not read serial settings: " + ErrnoText());
  return static_cast<uint32_t>(tio.c_ospeed);
}

Status ConfigureLine(int fd, uint32_t baudRate, const std::string& name) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return Error(name + ": could not read serial settings: " + ErrnoText());

  // Raw bytes both ways: no translation, echo, signals or software flow control.
  tio.c_iflag = 0;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  // 8 data bits, no parity, 1 stop bit, no hardware flow control, receiver on,
  // modem lines ignored; the rate is given in c_ispeed/c_ospeed (BOTHER).
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
  tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baudRate;
  tio.c_ospeed = baudRate;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &tio) != 0) return Error(name + ": could not apply serial settings: " + ErrnoText());

  struct termios2 check {};
  if (ioctl(fd, TCGETS2, &check) != 0) return Error(name + ": could not read serial settings: " + ErrnoText());
  // A driver may round the rate to what its clock divider can make; a UART
  // tolerates a small mismatch, anything beyond 1% does not work.
  const auto wanted = static_cast<int64_t>(baudRate);
  const auto got = static_cast<int64_t>(check.c_ospeed);
  if (std::llabs(got - wanted) * 100 > wanted) {
    return Error(name + ": baud rate " + std::to_string(baudRate) + " was not accepted (port runs at " +
                 std::to_string(got) + ")");
  }
  if ((check.c_cflag & CSIZE) != CS8 || (check.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0) {
    return Error(name + ": serial line mode 8N1 without flow control was not accepted");
  }

  if (ioctl(fd, TCFLSH, TCIOFLUSH) != 0) return Error(name + ": could not flush serial port: " + ErrnoText());
  return OkStatus();
}

}  // namespace thraxel::serial
