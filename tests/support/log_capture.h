#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/eventually.h"

namespace thraxel::testing {

// Collects the messages the process logs while it exists (the message only,
// without the line header).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Number of lines containing `text`.
  std::size_t Count(std::string_view text) const;
  bool Contains(std::string_view text) const { return Count(text) > 0; }
  // Waits until at least `times` lines contain `text`; false after `timeout`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = kHangLimit, std::size_t times = 1) const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace thraxel::testing
