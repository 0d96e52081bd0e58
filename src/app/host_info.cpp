/*
 * Gathers the host's processor, memory and disk figures and logs them as ruled blocks. The parsers
 * take /proc-style text and return plain structs, so they work on any text given to them. The Log
 * helpers read the files named in HostInfoSources and pass the text to the parsers. When reading
 * or parsing fails they fall back to sysinfo or to "unavailable" placeholders. LogHostInfo runs
 * the processor, memory and disk sections in that order, reading disk usage per mount point with
 * statvfs.
 */
#include "app/host_info.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "resources/log.h"
#include "resources/parse_int.h"

namespace thraxel::app {
namespace {

constexpr std::string_view kRule = "-------------------------------------------------------";
constexpr std::string_view kUnavailable = "unavailable";

// Strips blanks and tabs from both ends and a carriage return from the end, so CRLF lines and
// padded "key : value" columns compare equal.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits on newlines without copying, so `text` must outlive the views. A final newline adds no
// empty line, but blank lines inside are kept; ParseCpuInfo relies on them to end blocks.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Returns nullopt when the file cannot be opened or the read hits a stream error; an empty file
// yields an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// A zero whole reports 0% rather than dividing by zero.
double Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

std::string Or(std::string_view value) { return value.empty() ? std::string(kUnavailable) : std::string(value); }

// sysinfo counts in units of mem_unit bytes, hence the multiplications. With no available figure
// here, used is simply total minus free.
std::optional<MemoryInfo> MemoryFromSysinfo() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0 || info.totalram == 0) return std::nullopt;
  MemoryInfo m;
  m.total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  m.free = static_cast<uint64_t>(info.freeram) * info.mem_unit;
  m.usedPercent = Percent(m.total - m.free, m.total);
  return m;
}

void LogCpu(const HostInfoSources& sources) {
  std::vector<CpuPackage> packages;
  if (auto text = ReadFile(sources.cpuinfo)) packages = ParseCpuInfo(*text);
  if (packages.empty()) packages.emplace_back();  // one block of placeholders
  for (const auto& p : packages) {
    LOG("-----------------------CPU Info------------------------");
    LOG("CPU VendorID:  {}", Or(p.vendorID));
    LOG("CPU Family:  {}", Or(p.family));
    LOG("CPU Model Name:  {}", Or(p.modelName));
    LOG("CPU Cores:  {}", p.cores ? std::to_string(*p.cores) : std::string(kUnavailable));
    LOG("{}", kRule);
  }
}

void LogMemory(const HostInfoSources& sources) {
  std::optional<MemoryInfo> memory;
  if (auto text = ReadFile(sources.meminfo)) memory = ParseMemInfo(*text);
  // Falls back to sysinfo both when the file is unreadable and when it lacks MemTotal or MemFree.
  if (!memory) memory = MemoryFromSysinfo();
  LOG("---------------------Memory Info-----------------------");
  if (memory) {
    LOG("Total Memory:  {}", std::to_string(memory->total));
    LOG("Free Memory:  {}", std::to_string(memory->free));
    LOG("Used Memory %:  {}", fmt::format("{}", memory->usedPercent));
  } else {
    LOG("Total Memory:  {}", kUnavailable);
    LOG("Free Memory:  {}", kUnavailable);
    LOG("Used Memory %:  {}", kUnavailable);
  }
  LOG("{}", kRule);
}

void LogDisks(const HostInfoSources& sources) {
  // Without the mount list there is nothing to iterate, so one placeholder block names the
  // unreadable file instead.
  auto text = ReadFile(sources.mounts);
  if (!text) {
    LOG("---------------------Disk Info-------------------------");
    LOG("Disk Path:  {}", fmt::format("{} (cannot read {})", kUnavailable, sources.mounts));
    LOG("{}", kRule);
    return;
  }
  for (const auto& mountPoint : ParseMountPoints(*text)) {
    LOG("---------------------Disk Info-------------------------");
    LOG("Disk Path:  {}", mountPoint);
    // A failing statvfs fills that block with the error message and the loop goes on to the next
    // mount point.
    auto usage = ReadDiskUsage(mountPoint);
    if (usage.ok()) {
      LOG("Disk Total Space:  {}", std::to_string(usage->total));
      LOG("Disk Free Space:  {}", std::to_string(usage->free));
      LOG("Disk Used Space %:  {}", fmt::format("{}", usage->usedPercent));
    } else {
      std::string placeholder = fmt::format("{} ({})", kUnavailable, usage.Message());
      LOG("Disk Total Space:  {}", placeholder);
      LOG("Disk Free Space:  {}", placeholder);
      LOG("Disk Used Space %:  {}", placeholder);
    }
    LOG("{}", kRule);
  }
}

}  // namespace

// Each block's fields collect in `fields`, and flush() folds them into the group for its physical
// id. Vendor, family, model and cores come only from a group's first processor; later ones only
// raise its count. Example: two blocks with physical id 0 and no "cpu cores" give one package with
// cores 2.
std::vector<CpuPackage> ParseCpuInfo(std::string_view text) {
  struct Group {
    CpuPackage package;
    int64_t processors = 0;
  };
  std::vector<std::string> order;
  std::map<std::string, Group> groups;

  // One processor per block of "key : value" lines; blocks end at a blank line.
  std::map<std::string, std::string, std::less<>> fields;
  auto flush = [&] {
    // Blocks without a processor key are dropped.
    if (fields.count("processor") == 0) {
      fields.clear();
      return;
    }
    // Processors that report no physical id all share one group.
    std::string id = fields.count("physical id") ? fields["physical id"] : std::string();
    auto [it, inserted] = groups.try_emplace(id);
    if (inserted) {
      order.push_back(id);
      // operator[] yields an empty string for a missing key, which LogCpu prints as unavailable.
      it->second.package.vendorID = fields["vendor_id"];
      it->second.package.family = fields["cpu family"];
      it->second.package.modelName = fields["model name"];
      if (fields.count("cpu cores")) {
        // An unparsable count stays unset, so the processor count replaces it below.
        if (auto cores = ParseInt(fields["cpu cores"]); cores.ok()) it->second.package.cores = *cores;
      }
    }
    ++it->second.processors;
    fields.clear();
  };
  for (auto line : Lines(text)) {
    if (Trim(line).empty()) {
      flush();
      continue;
    }
    auto colon = line.find(':');
    // Lines without a colon are ignored; a key repeated within a block keeps its last value.
    if (colon == std::string_view::npos) continue;
    fields[std::string(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
  }
  // The text need not end with a blank line, so the last block is flushed here.
  flush();

  std::vector<CpuPackage> packages;
  for (const auto& id : order) {
    Group& g = groups[id];
    if (!g.package.cores) g.package.cores = g.processors;
    packages.push_back(g.package);
  }
  return packages;
}

// Values are in KiB with an optional "kB" suffix; a line whose value is not a non-negative integer
// is skipped. Example: MemTotal 8000000, MemFree 1000000 and MemAvailable 6000000 give total
// 8192000000 bytes and usedPercent (8000000 - 6000000) / 8000000 = 25.
std::optional<MemoryInfo> ParseMemInfo(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> kib;
  for (auto line : Lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = Trim(line.substr(colon + 1));
    if (value.ends_with("kB")) value = Trim(value.substr(0, value.size() - 2));
    auto number = ParseInt(value);
    if (!number.ok() || *number < 0) continue;
    kib[std::string(Trim(line.substr(0, colon)))] = static_cast<uint64_t>(*number);
  }
  auto total = kib.find("MemTotal");
  auto free = kib.find("MemFree");
  if (total == kib.end() || free == kib.end() || total->second == 0) return std::nullopt;
  auto available = kib.find("MemAvailable");
  uint64_t unused = available != kib.end() ? available->second : free->second;
  MemoryInfo m;
  m.total = total->second * 1024;
  m.free = free->second * 1024;
  // std::min keeps a MemAvailable larger than MemTotal from wrapping the unsigned subtraction;
  // such input reports 0%.
  m.usedPercent = Percent(total->second - std::min(unused, total->second), total->second);
  return m;
}

// Only the second space-separated field is kept; a line with one field, or an empty second field,
// is skipped.
std::vector<std::string> ParseMountPoints(std::string_view text) {
  std::vector<std::string> points;
  for (auto line : Lines(text)) {
    // device mount-point type options dump pass
    auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    auto rest = line.substr(first + 1);
    auto field = rest.substr(0, rest.find(' '));
    if (field.empty()) continue;
    std::string point;
    for (std::size_t i = 0; i < field.size(); ++i) {
      // An escape is decoded only when three octal digits follow the backslash; otherwise the
      // backslash is copied as is. Example: "/mnt/my\040disk" becomes "/mnt/my disk".
      if (field[i] == '\\' && i + 3 < field.size()) {
        auto octal = field.substr(i + 1, 3);
        bool digits = octal.size() == 3;
        for (char c : octal) digits = digits && c >= '0' && c <= '7';
        if (digits) {
          point += static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0'));
          i += 3;
          continue;
        }
      }
      point += field[i];
    }
    points.push_back(std::move(point));
  }
  return points;
}

// Total counts every block and free only those available to unprivileged users (f_bavail). Used is
// total blocks minus all free blocks (f_bfree). The share is used over used plus available,
// leaving reserved blocks out. Example: 100 blocks with 10 free, 5 of them available, give 90 /
// 95, about 94.7%.
Result<DiskUsage> ReadDiskUsage(const std::string& mountPoint) {
  struct statvfs st {};
  if (::statvfs(mountPoint.c_str(), &st) != 0) return Error(std::strerror(errno));
  // Block counts are in fragment units; a zero fragment size falls back to the block size.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  DiskUsage usage;
  usage.total = static_cast<uint64_t>(st.f_blocks) * unit;
  usage.free = static_cast<uint64_t>(st.f_bavail) * unit;
  const uint64_t used = (static_cast<uint64_t>(st.f_blocks) - static_cast<uint64_t>(st.f_bfree)) * unit;
  usage.usedPercent = Percent(used, used + usage.free);
  return usage;
}

void LogHostInfo(const HostInfoSources& sources) {
  // Separates the report from what was logged before it.
  LOG("");
  LogCpu(sources);
  LogMemory(sources);
  LogDisks(sources);
}

}  // namespace thraxel::app
