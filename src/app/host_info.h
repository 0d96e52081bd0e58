#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/error.h"

namespace thraxel::app {

// One processor package as /proc/cpuinfo describes it. A field the host does not
// report is empty (cores: nullopt).
struct CpuPackage {
  std::string vendorID;
  std::string family;
  std::string modelName;
  std::optional<int64_t> cores;
};

// Groups the processors of /proc/cpuinfo text by "physical id", in order of
// first appearance. Cores is the package's "cpu cores" figure, or the number of
// its logical processors when that figure is missing.
std::vector<CpuPackage> ParseCpuInfo(std::string_view text);

struct MemoryInfo {
  uint64_t total = 0;  // bytes
  uint64_t free = 0;   // bytes
  double usedPercent = 0;
};

// From /proc/meminfo text: MemTotal, MemFree and, for the share in use,
// MemAvailable (MemFree when that is missing).
std::optional<MemoryInfo> ParseMemInfo(std::string_view text);

// The mount points listed in /proc/self/mounts text, in order, octal escapes
// ("\040" for a blank) decoded.
std::vector<std::string> ParseMountPoints(std::string_view text);

struct DiskUsage {
  uint64_t total = 0;  // bytes
  uint64_t free = 0;   // bytes available to unprivileged users
  double usedPercent = 0;
};

Result<DiskUsage> ReadDiskUsage(const std::string& mountPoint);

// Where the report reads its figures; tests point these elsewhere.
struct HostInfoSources {
  std::string cpuinfo = "/proc/cpuinfo";
  std::string meminfo = "/proc/meminfo";
  std::string mounts = "/proc/self/mounts";
};

// Logs the host information report: processor packages, memory, every mounted
// partition's usage. A figure that cannot be read is logged as "unavailable";
// the report never stops the process.
void LogHostInfo(const HostInfoSources& sources = {});

}  // namespace thraxel::app
