/*
 * Builds one process-wide spdlog logger that writes through a distributing sink to a single
 * replaceable output, plus any extra sinks. The state keeps the current header so that a
 * replacement output gets the same pattern. Fatal and Panic log, flush, then end the process.
 */
#include "resources/log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>

namespace thraxel::log {
namespace {

// Writes formatted lines to a C stream owned by someone else.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // Flushing after each line keeps lines from being lost if the process ends without a flush.
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
    std::fflush(file_);
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

const char* PatternFor(Header header) {
  switch (header) {
    case Header::kStartup:
      return "%Y/%m/%d %H:%M:%S %v";
    case Header::kProduction:
      return "%H:%M:%S.%f %s:%#: %v";
    case Header::kDevelopment:
      return "%H:%M:%S.%f %g:%#: %v";
  }
  // Reached only for a value outside the enum.
  return "%v";
}

struct State {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> all = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> output = std::make_shared<FileSink>(stderr);
  std::shared_ptr<spdlog::logger> logger;
  std::mutex mutex;
  Header header = Header::kStartup;

  State() {
    output->set_pattern(PatternFor(header));
    all->add_sink(output);
    logger = std::make_shared<spdlog::logger>("thraxel", all);
    // Trace level with flush_on trace means every message is kept and flushed at once.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
  }
};

State& TheState() {
  static State* state = new State();  // never destroyed: background threads may log at exit
  return *state;
}

void ReplaceOutput(std::shared_ptr<spdlog::sinks::sink> output) {
  State& s = TheState();
  std::lock_guard guard(s.mutex);
  // The pattern is set before the swap, so the new output never prints a line with another header.
  output->set_pattern(PatternFor(s.header));
  s.all->remove_sink(s.output);
  s.output = std::move(output);
  s.all->add_sink(s.output);
}

}  // namespace

spdlog::logger* Logger() {
  // The pointer stays valid because State is never destroyed, and outputs are swapped inside the
  // distributing sink, not in the logger.
  static spdlog::logger* logger = TheState().logger.get();
  return logger;
}

void SetHeader(Header header) {
  State& s = TheState();
  std::lock_guard guard(s.mutex);
  s.header = header;
  s.output->set_pattern(PatternFor(header));
}

void RedirectToFile(std::FILE* file) { ReplaceOutput(std::make_shared<FileSink>(file)); }

void RedirectToStderr() { ReplaceOutput(std::make_shared<FileSink>(stderr)); }

// These skip the state mutex and rely on dist_sink_mt's own lock, and they leave the sink's
// pattern as it is.
void AddSink(std::shared_ptr<spdlog::sinks::sink> sink) { TheState().all->add_sink(std::move(sink)); }

void RemoveSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { TheState().all->remove_sink(sink); }

namespace {
void LogAt(const SourceLocation& where, std::string_view message) {
  Logger()->log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
                spdlog::level::info, "{}", message);
}
}  // namespace

void Fatal(std::string_view message, SourceLocation where) {
  LogAt(where, message);
  Logger()->flush();
  // std::exit runs exit handlers and static destructors, while Panic's std::_Exit skips them.
  std::exit(1);
}

void Panic(std::string_view message, SourceLocation where) {
  LogAt(where, message);
  Logger()->flush();
  // Also written to stderr, so the message shows even when output is redirected to a file.
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace thraxel::log
