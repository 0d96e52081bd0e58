/*
 * Writes the start-of-run lines to the log: banner, the flags given, runtime version and local
 * time. The runtime check compares the compiler family and major version that built this file with
 * the one named by THRAXEL_EXPECTED_TOOLCHAIN. That macro must be defined, or compilation stops.
 */
#include "app/startup_report.h"

#include <ctime>

#include <fmt/format.h>

#include "resources/log.h"

#ifndef THRAXEL_EXPECTED_TOOLCHAIN
#error "THRAXEL_EXPECTED_TOOLCHAIN must name the compiler the build is configured for"
#endif

namespace thraxel::app {
namespace {

// Two levels make a macro argument expand before it is stringified: THRAXEL_STR(__GNUC__) gives
// the version number, where a single # would give "__GNUC__".
#define THRAXEL_STR2(x) #x
#define THRAXEL_STR(x) THRAXEL_STR2(x)

constexpr std::string_view CompilerVersion() {
#if defined(__clang__)
  return "clang " THRAXEL_STR(__clang_major__) "." THRAXEL_STR(__clang_minor__) "." THRAXEL_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc " THRAXEL_STR(__GNUC__) "." THRAXEL_STR(__GNUC_MINOR__) "." THRAXEL_STR(__GNUC_PATCHLEVEL__);
#else
  return "unknown compiler";
#endif
}

constexpr std::string_view LibraryVersion() {
#if defined(_LIBCPP_VERSION)
  return "libc++ " THRAXEL_STR(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  return "libstdc++ " THRAXEL_STR(__GLIBCXX__);
#else
  return "unknown standard library";
#endif
}

}  // namespace

void LogBanner(std::string_view version) { LOG("*** Thraxel Core v{} ***", version); }

void LogArguments(const Flags& flags) {
  LOG("Command line arguments:");
  for (const auto& name : flags.given) LOG("{}: {}", name, FlagValue(flags, name));
  LOG("");
}

std::string RuntimeVersion() { return fmt::format("{}, {}, C++ {}", CompilerVersion(), LibraryVersion(), __cplusplus); }

// Only the major version is used, so builds that differ in minor or patch level pass
// CheckToolchain. The text must match ExpectedToolchain exactly, e.g. "GNU 12".
std::string BuildToolchain() {
#if defined(__clang__)
  return "Clang " THRAXEL_STR(__clang_major__);
#elif defined(__GNUC__)
  return "GNU " THRAXEL_STR(__GNUC__);
#else
  return "unknown";
#endif
}

std::string ExpectedToolchain() { return THRAXEL_EXPECTED_TOOLCHAIN; }

Status CheckToolchain(std::string_view expected, std::string_view actual) {
  if (expected != actual) return Error(fmt::format("Incorrect runtime version, expecting: {}", expected));
  return OkStatus();
}

Status LogRuntimeVersion() {
  LOG("Runtime version: {}", RuntimeVersion());
  return CheckToolchain(ExpectedToolchain(), BuildToolchain());
}

std::string FormatLocalTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Splits into whole seconds and nanoseconds. Before the epoch the remainder is negative and
  // borrows a second: -1.5 s becomes seconds -2, fraction 500000000.
  const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t fraction = ns % 1'000'000'000;
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  ::tzset();
  std::tm tm{};
  ::localtime_r(&seconds, &tm);

  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long offset = tm.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  // Example: an offset of -16200 s gives "-0430".
  out += fmt::format(" {}{:02}{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  out += fmt::format(" {}", tm.tm_zone != nullptr ? tm.tm_zone : "");
  return out;
}

void LogTime(std::chrono::system_clock::time_point now) {
  LOG("");
  LOG("Time: ");
  LOG("{}", FormatLocalTime(now));
  LOG("");
}

}  // namespace thraxel::app
