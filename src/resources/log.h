#pragma once

#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "resources/source_location.h"

// The process-wide line logger. Every log line of the Core goes through LOG so
// that the header can show the source file and line of the logging call.
#define LOG(...) SPDLOG_LOGGER_CALL(::thraxel::log::Logger(), ::spdlog::level::info, __VA_ARGS__)

namespace thraxel::log {

// How each line starts.
enum class Header {
  kStartup,      // local date and time to the second: "2026/12/15 02:19:50 "
  kProduction,   // local time of day in microseconds, file name and line: "02:19:50.123456 app.cpp:42: "
  kDevelopment,  // the same with the full source path
};

spdlog::logger* Logger();

void SetHeader(Header header);

// Sends every later line to `file` instead of standard error. The file must stay
// open for the life of the process (or until RedirectToStderr()).
void RedirectToFile(std::FILE* file);
void RedirectToStderr();

// Adds or removes an extra destination (used by tests to read the log).
void AddSink(std::shared_ptr<spdlog::sinks::sink> sink);
void RemoveSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Writes the message to the log and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message, SourceLocation where = SourceLocation::current());

// Broken invariant: writes the message to the log and to standard error and ends
// the process with status 2.
[[noreturn]] void Panic(std::string_view message, SourceLocation where = SourceLocation::current());

}  // namespace thraxel::log
