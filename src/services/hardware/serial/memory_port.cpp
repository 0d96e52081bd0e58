/*
 * Emulates a cable in memory. NewMemoryPortPair makes one shared Cable and two MemoryPort ends,
 * indexed 0 and 1. Write appends to the peer's deque, Read drains its own, and every wait and
 * change goes through the cable's single mutex and condition variable. Close only sets a flag and
 * wakes the waiters, and destroying an end closes it.
 */
#include "services/hardware/serial/memory_port.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>

#include "resources/monitored_mutex.h"

namespace thraxel::serial {
namespace {

// Both directions of the cable share one lock.
struct Cable {
  MonitoredMutex mutex;
  std::condition_variable_any changed;
  std::array<std::deque<uint8_t>, 2> toEnd;  // bytes waiting to be read by end i
  std::array<bool, 2> closed{false, false};
};

class MemoryPort final : public resources::ByteStream {
 public:
  MemoryPort(std::shared_ptr<Cable> cable, int end) : cable_(std::move(cable)), end_(end) {}
  ~MemoryPort() override { (void)Close(); }

  Result<std::size_t> Read(std::span<uint8_t> buffer) override {
    MonitoredLock guard(cable_->mutex);
    auto& in = cable_->toEnd[Self()];
    while (!cable_->closed[Self()] && in.empty() && !cable_->closed[Peer()]) cable_->changed.wait(cable_->mutex);
    if (cable_->closed[Self()]) return Error("port is closed");
    if (in.empty()) return Error("port disconnected");
    // For example, with 10 bytes queued and a 4-byte buffer, 4 bytes are copied and erased, and 6
    // remain for the next Read.
    const std::size_t n = std::min(buffer.size(), in.size());
    std::copy_n(in.begin(), n, buffer.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  Result<std::size_t> Write(std::span<const uint8_t> data) override {
    {
      MonitoredLock guard(cable_->mutex);
      if (cable_->closed[Self()]) return Error("port is closed");
      if (cable_->closed[Peer()]) return Error("port disconnected");
      cable_->toEnd[Peer()].insert(cable_->toEnd[Peer()].end(), data.begin(), data.end());
    }
    // Notifying after the lock is released lets the woken reader take the mutex at once.
    cable_->changed.notify_all();
    return data.size();
  }

  Status Close() override {
    {
      MonitoredLock guard(cable_->mutex);
      cable_->closed[Self()] = true;
    }
    cable_->changed.notify_all();
    return OkStatus();
  }

 private:
  std::size_t Self() const { return static_cast<std::size_t>(end_); }
  // end_ is 0 or 1, so the peer is the other index.
  std::size_t Peer() const { return static_cast<std::size_t>(1 - end_); }

  std::shared_ptr<Cable> cable_;
  int end_;
};

}  // namespace

std::pair<std::unique_ptr<resources::ByteStream>, std::unique_ptr<resources::ByteStream>> NewMemoryPortPair() {
  auto cable = std::make_shared<Cable>();
  return {std::make_unique<MemoryPort>(cable, 0), std::make_unique<MemoryPort>(cable, 1)};
}

}  // namespace thraxel::serial
