/*
 * Shows percent progress for a long task: a bar redrawn in place when standard error is a
 * terminal, otherwise a line per tens bucket; Finish prints the outcome on its own line.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace thraxel::cli {

Progress::Progress(std::ostream& out, std::string label)
    : out_(out), label_(std::move(label)), terminal_(isatty(STDERR_FILENO) != 0) {}

void Progress::Show(double percent) {
  const int p = static_cast<int>(std::clamp(percent, 0.0, 100.0));
  if (terminal_) {
    if (p == lastShown_) return;
    constexpr int kWidth = 30;
    // For example, 50 % fills 50 * 30 / 100 = 15 cells.
    const int filled = p * kWidth / 100;
    out_ << fmt::format("\r{} [{}{}] {:3d}%", label_, std::string(filled, '#'), std::string(kWidth - filled, ' '), p)
         << std::flush;
  } else {
    if (p / 10 == lastShown_ / 10 && lastShown_ >= 0) return;
    out_ << fmt::format("{}: {}%\n", label_, p / 10 * 10);
  }
  lastShown_ = p;
}

void Progress::Finish(const std::string& outcome) {
  if (terminal_) out_ << "\r";
  out_ << fmt::format("{}: {}\n", label_, outcome) << std::flush;
}

}  // namespace thraxel::cli
