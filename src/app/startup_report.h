#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/flags.h"
#include "resources/error.h"

namespace thraxel::app {

// "*** Thraxel Core v<version> ***"
void LogBanner(std::string_view version);

// "Command line arguments:", one "name: value" line per flag given on the
// command line in name order, then an empty line.
void LogArguments(const Flags& flags);

// The language runtime and toolchain the program was built with, e.g.
// "gcc 12.2.0, libstdc++ 20230315, C++ 202002".
std::string RuntimeVersion();

// The compiler family and major version that built this file ("GNU 12"), and the
// one the build was configured for.
std::string BuildToolchain();
std::string ExpectedToolchain();

// Fails with "Incorrect runtime version, expecting: <expected>" when they differ.
Status CheckToolchain(std::string_view expected, std::string_view actual);

// "Runtime version: ..." followed by the consistency check.
Status LogRuntimeVersion();

// Local date and time with fractional seconds (trailing zeros dropped), numeric
// zone offset and zone name: "2026-12-15 02:19:50.123456789 +0100 CET".
std::string FormatLocalTime(std::chrono::system_clock::time_point when);

// An empty line, "Time: ", the local date and time, an empty line.
void LogTime(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace thraxel::app
