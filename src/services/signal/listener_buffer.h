#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "resources/sample.h"
#include "resources/scheduler.h"
#include "services/signal/listener.h"

namespace thraxel::signal {

// The buffer behind a Listener. Signals and the service hold the buffer; the
// reader holds a handle (MakeHandle) that closes the buffer when it goes away.
//
// A buffer holds at most maxLength samples; later samples are dropped and
// counted, and a monitor on the shared scheduler reports the count once a
// second with "<n> signal listener samples dropped due to buffer full".
class ListenerBuffer : public std::enable_shared_from_this<ListenerBuffer> {
 public:
  static constexpr std::size_t kMaxLength = 200000;

  // A new open buffer with its monitor running.
  static std::shared_ptr<ListenerBuffer> New(std::size_t maxLength = kMaxLength);

  explicit ListenerBuffer(std::size_t maxLength) : maxLength_(maxLength) {}
  ListenerBuffer(const ListenerBuffer&) = delete;
  ListenerBuffer& operator=(const ListenerBuffer&) = delete;

  // Appends one sample (or counts it as dropped when the buffer is full).
  // False once the buffer is closed.
  bool Write(const resources::FilteredSample& sample) {
    std::lock_guard guard(mutex_);
    if (closed_) return false;
    if (buffer_.size() >= maxLength_) {
      ++dropped_;
      return true;
    }
    buffer_.push_back(sample);
    return true;
  }

  // Appends the samples in order. False once the buffer is closed.
  bool WriteBatch(std::span<const resources::FilteredSample> samples);

  // Takes every buffered sample, oldest first; the buffer starts again with
  // room for as many samples as were taken.
  std::vector<resources::FilteredSample> Read();

  // Like Read, but swaps the samples into `out` (whose old contents are
  // discarded), so that a reader with its own batch vector allocates nothing.
  void ReadInto(std::vector<resources::FilteredSample>& out);

  void Close();
  bool IsClosed() const;

  // One pass of the monitor: reports and resets the dropped count, and ends the
  // monitor once the buffer is closed.
  void Monitor();

  // A Listener for a reader; destroying it closes this buffer.
  std::shared_ptr<Listener> MakeHandle();

 private:
  const std::size_t maxLength_;
  std::atomic<std::size_t> readHint_{0};
  mutable std::mutex mutex_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
  std::vector<resources::FilteredSample> buffer_;
  Timer monitor_;
};

}  // namespace thraxel::signal
