/*
 * Collects every message logged while a LogCapture is alive, so tests can count or wait for text
 * in it. The constructor adds a Sink to the logger and the destructor removes it; the Sink keeps
 * message payloads under its own mutex and wakes waiters through a condition variable on each new
 * line.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <mutex>

#include "resources/log.h"

namespace thraxel::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() const {
    std::lock_guard guard(linesMutex_);
    return lines_;
  }
  // Counts lines that contain text anywhere, each line once however often it contains it.
  std::size_t Count(std::string_view text) const {
    std::lock_guard guard(linesMutex_);
    return CountLocked(text);
  }
  // Waits until at least times lines contain text, or returns false once timeout passes; each new
  // line rechecks.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout, std::size_t times) const {
    std::unique_lock guard(linesMutex_);
    return changed_.wait_for(guard, timeout, [&] { return CountLocked(text) >= times; });
  }
  // Does not notify, so waiters keep waiting for later lines.
  void Clear() {
    std::lock_guard guard(linesMutex_);
    lines_.clear();
  }

 protected:
  // base_sink already serializes calls here with its own mutex, but readers on other threads take
  // only linesMutex_, which therefore guards lines_ here too.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard guard(linesMutex_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  std::size_t CountLocked(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  mutable std::mutex linesMutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::AddSink(sink_); }

LogCapture::~LogCapture() { log::RemoveSink(sink_); }

std::vector<std::string> LogCapture::Lines() const { return sink_->Lines(); }

std::size_t LogCapture::Count(std::string_view text) const { return sink_->Count(text); }

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout, std::size_t times) const {
  return sink_->WaitFor(text, timeout, times);
}

void LogCapture::Clear() { sink_->Clear(); }

}  // namespace thraxel::testing
