/*
 * At start, removes or sets aside a working recording folder left by an earlier run. Its
 * descriptor is read, with protobuf's parse logging silenced, to decide which. A directory is
 * deleted when its descriptor parses with no manual samples or continuous segments and it holds
 * only the descriptor and its ".tmp" file. Anything else is renamed into the recovered folder
 * under the benchmark folder. The new name is the UUID when usable, otherwise "unreadable-" plus
 * the current Unix seconds, with "-1", "-2"… added until it is free.
 */
#include "services/recording/leftover_recording.h"

#include <google/protobuf/stubs/logging.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "benchmark/benchmark.pb.h"
#include "resources/log.h"
#include "services/recording/posix_file.h"
#include "services/recording/storage.h"

namespace thraxel::recording {
namespace {

namespace fs = std::filesystem;

// The descriptor of the recording, when it can be read.
bool ReadDescriptor(const std::string& folder, ::benchmark::Benchmark& bmk) {
  // Any read or parse failure counts as unreadable, so the folder is kept.
  Result<std::string> bytes = ReadWholeFile(folder + "/" + kDescriptorFileName);
  if (!bytes.ok()) return false;
  google::protobuf::LogSilencer quiet;
  return bmk.ParseFromString(*bytes);
}

// True for a folder holding a readable descriptor without samples or segments
// and no other file than the descriptor (and its save file).
bool HoldsNothing(const std::string& folder, const ::benchmark::Benchmark* bmk) {
  // A null descriptor means it could not be read, so the folder is never taken as empty.
  if (bmk == nullptr || bmk->manual_samples_size() > 0 || bmk->continuous_segments_size() > 0) return false;
  std::error_code ec;
  // A listing error ends the loop and makes the result false, so the folder is kept rather than
  // deleted.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != kDescriptorFileName && name != std::string(kDescriptorFileName) + ".tmp") return false;
  }
  return !ec;
}

// Only the characters a UUID is written with, so the name stays one folder.
bool IsSafeName(const std::string& name) {
  // Rejecting '/' and '.' keeps a value like "../x" from leaving the recovered folder; 64 bounds
  // its length.
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A destination in `recovered` that does not exist yet.
std::string FreeDestination(const std::string& recovered, const std::string& base) {
  std::string candidate = recovered + "/" + base;
  std::error_code ec;
  // symlink_status makes a dangling link count as taken. With "abc" and "abc-1" present, this
  // yields "abc-2".
  for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = fmt::format("{}/{}-{}", recovered, base, n);
  }
  return candidate;
}

}  // namespace

Status SetAsideLeftOverRecording(const std::string& builderFolder, const std::string& benchmarkFolder) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(builderFolder, ec);
  if (!fs::exists(status)) return OkStatus();

  ::benchmark::Benchmark bmk;
  // A path that is not a directory is never removed; it goes to recovered whole.
  const bool readable = fs::is_directory(status) && ReadDescriptor(builderFolder, bmk);
  if (fs::is_directory(status) && HoldsNothing(builderFolder, readable ? &bmk : nullptr)) {
    fs::remove_all(builderFolder, ec);
    if (ec) return Error(fmt::format("remove {}: {}", builderFolder, ec.message()));
    return OkStatus();
  }

  const std::string recovered = benchmarkFolder + "/" + kRecoveredFolderName;
  bool created = false;
  if (Status made = MakeFolder(recovered, created); !made.ok()) return made;
  // An unreadable descriptor or an unsafe UUID falls back to a time-based name.
  std::string base = readable && IsSafeName(bmk.uuid()) ? bmk.uuid() : std::string();
  if (base.empty()) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    base = fmt::format("unreadable-{}", seconds);
  }
  const std::string destination = FreeDestination(recovered, base);
  // rename's errno is reported with both paths.
  if (std::rename(builderFolder.c_str(), destination.c_str()) != 0) {
    return FileError("rename", builderFolder + " " + destination, errno);
  }
  LOG("Unfinished test recording found in {} was moved to {}", builderFolder, destination);
  return OkStatus();
}

}  // namespace thraxel::recording
