#include "services/signal/listener_buffer.h"

#include <chrono>
#include <utility>

#include "resources/log.h"

namespace thraxel::signal {
namespace {

using namespace std::chrono_literals;

class ListenerHandle final : public Listener {
 public:
  explicit ListenerHandle(std::shared_ptr<ListenerBuffer> buffer) : buffer_(std::move(buffer)) {}
  ~ListenerHandle() override { buffer_->Close(); }

  std::vector<resources::FilteredSample> Read() override { return buffer_->Read(); }
  void Close() override { buffer_->Close(); }

 private:
  std::shared_ptr<ListenerBuffer> buffer_;
};

}  // namespace

std::shared_ptr<ListenerBuffer> ListenerBuffer::New(std::size_t maxLength) {
  auto buffer = std::make_shared<ListenerBuffer>(maxLength);
  std::weak_ptr<ListenerBuffer> weak = buffer;
  // On the whole second every buffer shares: one wake-up of the scheduler for
  // all of them (an early pass to catch up only reports drops sooner).
  Timer monitor = Scheduler::Shared().Every(
      1s,
      [weak] {
        if (auto self = weak.lock()) self->Monitor();
      },
      RateLimiter::CatchUp::kAllowed);
  std::lock_guard guard(buffer->mutex_);
  buffer->monitor_ = std::move(monitor);
  return buffer;
}

bool ListenerBuffer::WriteBatch(std::span<const resources::FilteredSample> samples) {
  std::lock_guard guard(mutex_);
  if (closed_) return false;
  const std::size_t room = maxLength_ > buffer_.size() ? maxLength_ - buffer_.size() : 0;
  const std::size_t taken = samples.size() < room ? samples.size() : room;
  buffer_.insert(buffer_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(taken));
  dropped_ += samples.size() - taken;
  return true;
}

std::vector<resources::FilteredSample> ListenerBuffer::Read() {
  // The fresh buffer is allocated before taking the lock, so that the writer
  // never waits on an allocation made for the reader.
  std::vector<resources::FilteredSample> fresh;
  fresh.reserve(readHint_.load(std::memory_order_relaxed));
  std::lock_guard guard(mutex_);
  if (buffer_.empty()) return {};
  fresh.swap(buffer_);
  readHint_.store(fresh.size(), std::memory_order_relaxed);
  return fresh;
}

void ListenerBuffer::ReadInto(std::vector<resources::FilteredSample>& out) {
  out.clear();
  std::lock_guard guard(mutex_);
  out.swap(buffer_);
}

void ListenerBuffer::Close() {
  std::vector<resources::FilteredSample> discarded;
  std::lock_guard guard(mutex_);
  closed_ = true;
  discarded.swap(buffer_);
}

bool ListenerBuffer::IsClosed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

void ListenerBuffer::Monitor() {
  uint64_t dropped = 0;
  Timer ending;
  {
    std::lock_guard guard(mutex_);
    dropped = dropped_;
    dropped_ = 0;
    if (closed_) ending = std::move(monitor_);
  }
  if (dropped > 0) LOG("{} signal listener samples dropped due to buffer full", dropped);
  // Destroying `ending` stops the monitor; from inside its own run this does not wait.
}

std::shared_ptr<Listener> ListenerBuffer::MakeHandle() { return std::make_shared<ListenerHandle>(shared_from_this()); }

}  // namespace thraxel::signal
