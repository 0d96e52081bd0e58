/*
 * Exercises the serial layer against a pseudo-terminal pair and an in-memory port pair. For the
 * device tests, OpenPort opens the follower by name, and the test plays the device through the
 * leader descriptor. The tests check the baud rate, raw bytes travelling both ways, Close waking a
 * Read or Write blocked in another thread, the error texts for a vanished or unopenable device,
 * and the cable-like behaviour of NewMemoryPortPair.
 */
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "services/hardware/serial/line_settings.h"
#include "services/hardware/serial/memory_port.h"
#include "services/hardware/serial/port_lister.h"
#include "services/hardware/serial/posix_port.h"
#include "services/hardware/serial/serial_port.h"
#include "support/eventually.h"

namespace thraxel::serial {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A pseudo-terminal pair: the port under test opens the follower by name, the
// test plays the device on the leader side.
class Pty {
 public:
  // A failed openpty is recorded as a test failure, but the object is still built, so the later
  // steps of the test fail on their own.
  Pty() {
    char name[256] = {};
    if (::openpty(&leader_, &follower_, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty failed";
    name_ = name;
  }
  // The leader is closed through CloseLeader, and both descriptors are reset to -1 once closed, so
  // a test that already closed one side does not cause a second close here.
  ~Pty() {
    CloseLeader();
    if (follower_ >= 0) ::close(follower_);
  }
  const std::string& Name() const { return name_; }
  int Leader() const { return leader_; }
  void CloseLeader() {
    if (leader_ >= 0) ::close(leader_);
    leader_ = -1;
  }
  // Keeps only the port's descriptor on the follower side.
  void CloseFollower() {
    if (follower_ >= 0) ::close(follower_);
    follower_ = -1;
  }

  // Collects up to n bytes, asking each read only for the remainder, so bytes beyond n stay
  // unread. For example, with n = 10 and a first read of 4, the next read asks for 6. It gives up
  // after 10 seconds and returns what it has, so the comparison fails instead of looping forever.
  Bytes ReadLeader(std::size_t n) {
    Bytes out;
    const auto deadline = Clock::now() + 10s;
    while (out.size() < n && Clock::now() < deadline) {
      uint8_t buf[256];
      const ssize_t got = ::read(leader_, buf, std::min(sizeof buf, n - out.size()));
      if (got > 0) out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

 private:
  int leader_ = -1;
  int follower_ = -1;
  std::string name_;
};

TEST(SerialPortTest, OpensAPseudoTerminalAt250000Baud) {
  Pty pty;
  auto port = OpenPort(pty.Name());
  ASSERT_TRUE(port.ok()) << port.Message();
  // The cast checks that OpenPort produced a PosixPort for a device path, since only that type
  // exposes the descriptor whose speed is read back.
  auto* posix = dynamic_cast<PosixPort*>(port->get());
  ASSERT_NE(posix, nullptr);
  auto rate = ReadBaudRate(posix->Descriptor());
  ASSERT_TRUE(rate.ok());
  EXPECT_EQ(*rate, kBaudRate);
}

TEST(SerialPortTest, BytesTravelBothWaysUnchanged) {
  Pty pty;
  auto port = OpenPort(pty.Name());
  ASSERT_TRUE(port.ok());
  // Raw mode: CR, LF, XON/XOFF and NUL pass untouched.
  const Bytes bytes = {0x0D, 0x0A, 0x0D, 0x0A, 0x11, 0x13, 0x00, 0xFF, 0x03, 0x7F};
  auto written = (*port)->Write(bytes);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, bytes.size());
  EXPECT_EQ(pty.ReadLeader(bytes.size()), bytes);

  ASSERT_EQ(::write(pty.Leader(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Read may return fewer bytes than the buffer holds, so the loop keeps going until all 10 have
  // arrived, appending only the first *n bytes of each call.
  Bytes got;
  while (got.size() < bytes.size()) {
    Bytes buf(64);
    auto n = (*port)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.Message();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, bytes);
}

TEST(SerialPortTest, CloseWakesABlockedRead) {
  Pty pty;
  auto port = OpenPort(pty.Name());
  ASSERT_TRUE(port.ok());
  // Starting from a successful 0 means the message check below can only pass if the thread's Read
  // replaced this value with an error.
  Result<std::size_t> result = std::size_t{0};
  std::jthread reader([&] {
    Bytes buf(16);
    result = (*port)->Read(buf);
  });
  // The pause gives the reader time to block inside Read before Close runs.
  std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  EXPECT_TRUE((*port)->Close().ok());
  reader.join();
  EXPECT_LT(Clock::now() - start, thraxel::testing::kHangLimit);  // the read never ends by itself
  EXPECT_EQ(result.Message(), "port is closed");
  Bytes buf(4);
  EXPECT_EQ((*port)->Read(buf).Message(), "port is closed");
  EXPECT_EQ((*port)->Write(buf).Message(), "port is closed");
  EXPECT_TRUE((*port)->Close().ok());  // again: nothing to do
}

TEST(SerialPortTest, CloseWakesAWriteBlockedOnAFullLine) {
  Pty pty;
  auto port = OpenPort(pty.Name());
  ASSERT_TRUE(port.ok());
  // Nobody reads the leader side: the write fills the buffers and waits.
  Result<std::size_t> result = std::size_t{0};
  // 4 << 20 is 4 MiB of 0x55, which is more than the pty buffers take, so the Write is still
  // waiting when Close runs.
  std::jthread writer([&] { result = (*port)->Write(Bytes(4 << 20, 0x55)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE((*port)->Close().ok());
  writer.join();
  EXPECT_EQ(result.Message(), "port is closed");
}

TEST(SerialPortTest, VanishedDeviceFailsTheRead) {
  Pty pty;
  auto port = OpenPort(pty.Name());
  ASSERT_TRUE(port.ok());
  // With both test-side descriptors closed, only the port's descriptor remains on a pty whose
  // leader is gone, so Read fails. Its message must name the device path.
  pty.CloseFollower();
  pty.CloseLeader();
  Bytes buf(16);
  auto n = (*port)->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.Message().find(pty.Name()), std::string::npos) << n.Message();
}

TEST(SerialPortTest, OpenFailures) {
  // A missing path gets the system error text appended, while /dev/null opens but is rejected
  // because it is not a terminal.
  auto missing = OpenPort("/dev/ttyTHRAXEL_MISSING");
  EXPECT_EQ(missing.Message(), "could not open serial port /dev/ttyTHRAXEL_MISSING: No such file or directory");
  auto notTty = OpenPort("/dev/null");
  EXPECT_EQ(notTty.Message(), "could not open serial port /dev/null: not a terminal device");
}

TEST(SerialPortTest, PortListerAnswers) {
  auto lister = NewPortLister();
  // Only success and non-empty names are checked, because the list itself may be empty on the test
  // machine.
  auto ports = lister->ListPorts();
  ASSERT_TRUE(ports.ok()) << ports.Message();
  for (const auto& name : *ports) EXPECT_FALSE(name.empty());
}

TEST(MemoryPortTest, CableBehaviour) {
  auto [a, b] = NewMemoryPortPair();
  const Bytes hello = {1, 2, 3};
  ASSERT_TRUE(a->Write(hello).ok());
  Bytes buf(2);
  // A 2-byte buffer takes 1 and 2 of the 3 written bytes, and the byte 3 stays queued for the next
  // read.
  EXPECT_EQ(b->Read(buf).value_or(0), 2u);
  EXPECT_EQ(buf, (Bytes{1, 2}));

  // Closing one end: the other reads what is left, then is disconnected.
  ASSERT_TRUE(a->Close().ok());
  // After its peer closes, b still gets the leftover byte and only then reports "port
  // disconnected". The closed end itself reports "port is closed".
  EXPECT_EQ(b->Read(buf).value_or(0), 1u);
  EXPECT_EQ(b->Read(buf).Message(), "port disconnected");
  EXPECT_EQ(b->Write(hello).Message(), "port disconnected");
  EXPECT_EQ(a->Read(buf).Message(), "port is closed");

  // Close wakes a blocked read at its own end.
  auto [c, d] = NewMemoryPortPair();
  Result<std::size_t> result = std::size_t{0};
  std::jthread reader([&, &c = c] { result = c->Read(buf); });
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(c->Close().ok());
  reader.join();
  EXPECT_EQ(result.Message(), "port is closed");
}

}  // namespace
}  // namespace thraxel::serial
