#include "services/recording/leftover_recording.h"

#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include "benchmark/benchmark.pb.h"
#include "resources/log.h"
#include "services/recording/posix_file.h"
#include "services/recording/random_uuid.h"
#include "services/recording/sample_file_scan.h"
#include "services/recording/storage.h"
#include "services/recording/timestamp_conversion.h"

namespace thraxel::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kUuidLength = 36;

// The descriptor of the recording, when it can be read.
bool ReadDescriptor(const std::string& folder, ::benchmark::Benchmark& bmk) {
  Result<std::string> bytes = ReadWholeFile(folder + "/" + kDescriptorFileName, kMaxDescriptorBytes);
  if (!bytes.ok()) return false;
  google::protobuf::LogSilencer quiet;
  return bmk.ParseFromString(*bytes);
}

// Only the characters a UUID is written with, so the name stays one folder.
bool IsSafeName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The file UUID of a continuous sample file name ("c-" + UUID + ".bin").
bool SampleFileUuid(const std::string& name, std::string& uuid) {
  if (name.size() != 2 + kUuidLength + 4 || !name.starts_with("c-") || !name.ends_with(".bin")) return false;
  uuid = name.substr(2, kUuidLength);
  return IsSafeName(uuid);
}

// A destination in `recovered` that does not exist yet.
std::string FreeDestination(const std::string& recovered, const std::string& base) {
  std::string candidate = recovered + "/" + base;
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = fmt::format("{}/{}-{}", recovered, base, n);
  }
  return candidate;
}

std::string LocalDateAndTime(resources::TimePoint time) {
  const auto clock = static_cast<std::time_t>(ToUnixTime(time).seconds);
  std::tm local{};
  if (localtime_r(&clock, &local) == nullptr) return "an unknown time";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

// The time of the recording's first sample.
resources::TimePoint StartOf(const ::benchmark::Benchmark& bmk) {
  std::optional<resources::TimePoint> start;
  if (bmk.manual_samples_size() > 0) start = FromProto(bmk.manual_samples(0).sample_time());
  if (bmk.continuous_segments_size() > 0) {
    const resources::TimePoint from = FromProto(bmk.continuous_segments(0).from_time());
    if (!start || from < *start) start = from;
  }
  return start.value_or(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

struct FoundFile {
  std::string uuid;
  SampleFileScan scan;
};

// The sample files of the folder that its descriptor does not list, cut back
// to their whole records; files without any record are removed.
Result<std::vector<FoundFile>> UnlistedSampleFiles(const std::string& folder, const ::benchmark::Benchmark& bmk) {
  std::set<std::string> listed;
  for (const auto& segment : bmk.continuous_segments()) {
    for (const auto& [signal, files] : segment.signal_sample_files()) {
      for (const auto& file : files.files()) listed.insert(file.uuid());
    }
  }
  std::vector<FoundFile> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string uuid;
    if (!SampleFileUuid(it->path().filename().string(), uuid) || listed.count(uuid) != 0) continue;
    const std::string path = it->path().string();
    Result<SampleFileScan> scan = ScanSampleFile(path);
    if (!scan.ok()) {
      LOG("Skipping sample file {}: {}", path, scan.Message());
      continue;
    }
    if (scan->records == 0) {
      std::error_code removed;
      fs::remove(path, removed);
      continue;
    }
    if (scan->validBytes < scan->fileBytes) {
      Result<PosixFile> file = PosixFile::Open(path, O_WRONLY);
      if (!file.ok()) return file.error();
      if (Status cut = file->Truncate(scan->validBytes); !cut.ok()) return cut.error();
      LOG("Cut {} bytes that are not a whole sample record off the end of {}", scan->fileBytes - scan->validBytes,
          path);
    }
    found.push_back({uuid, *scan});
  }
  if (ec) return Error(fmt::format("list {}: {}", folder, ec.message()));
  return found;
}

// The segment that was being recorded, closed from its sample files.
::benchmark::ContinuousSegment ClosedSegment(std::vector<FoundFile> found) {
  // A signal's files follow each other in time.
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) {
    return std::tie(a.scan.signal, a.scan.first) < std::tie(b.scan.signal, b.scan.first);
  });
  ::benchmark::ContinuousSegment segment;
  resources::TimePoint from = found.front().scan.first;
  resources::TimePoint to = found.front().scan.last;
  for (const FoundFile& file : found) {
    from = std::min(from, file.scan.first);
    to = std::max(to, file.scan.last);
    auto& files = (*segment.mutable_signal_sample_files())[static_cast<int32_t>(file.scan.signal)];
    ::benchmark::SampleFile* listed = files.add_files();
    listed->set_uuid(file.uuid);
    listed->set_samples_count(file.scan.records);
  }
  ToProto(from, segment.mutable_from_time());
  ToProto(to, segment.mutable_to_time());
  return segment;
}

// True for a folder with no entry other than an unfinished save of the
// descriptor.
bool HoldsOnlyADescriptorSave(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string() != std::string(kDescriptorFileName) + ".tmp") return false;
  }
  return !ec;
}

// Turns the working folder into a stored test, or removes it when it holds no
// sample.
Status Recover(const std::string& builderFolder, const std::string& benchmarkFolder) {
  ::benchmark::Benchmark bmk;
  if (!ReadDescriptor(builderFolder, bmk)) {
    // A folder whose creation was cut short holds no sample; anything else is
    // kept as it is.
    if (!HoldsOnlyADescriptorSave(builderFolder)) return Error("the test descriptor cannot be read");
    std::error_code ec;
    fs::remove_all(builderFolder, ec);
    if (ec) return Error(fmt::format("remove {}: {}", builderFolder, ec.message()));
    return OkStatus();
  }
  Result<std::vector<FoundFile>> found = UnlistedSampleFiles(builderFolder, bmk);
  if (!found.ok()) return found.error();

  if (bmk.manual_samples_size() == 0 && bmk.continuous_segments_size() == 0 && found->empty()) {
    std::error_code ec;
    fs::remove_all(builderFolder, ec);
    if (ec) return Error(fmt::format("remove {}: {}", builderFolder, ec.message()));
    return OkStatus();
  }

  if (!found->empty()) *bmk.add_continuous_segments() = ClosedSegment(*found);
  bmk.set_title(kRecoveredTitlePrefix + LocalDateAndTime(StartOf(bmk)));
  std::error_code ec;
  if (bmk.uuid().size() != kUuidLength || !IsSafeName(bmk.uuid()) ||
      fs::exists(fs::symlink_status(benchmarkFolder + "/" + bmk.uuid(), ec))) {
    bmk.set_uuid(NewRandomUuid());
  }

  // The sample files reach the disk before the descriptor that lists them.
  for (const FoundFile& file : *found) {
    const std::string path = builderFolder + "/c-" + file.uuid + ".bin";
    Result<PosixFile> opened = PosixFile::Open(path, O_RDONLY);
    if (!opened.ok()) return opened.error();
    if (Status flushed = FlushToDisk(opened->Fd(), path); !flushed.ok()) return flushed;
  }
  std::string bytes;
  if (!EncodeDescriptor(bmk, bytes)) return Error("unable to encode the test descriptor");
  if (Status written = ReplaceFile(builderFolder + "/" + kDescriptorFileName, bytes, FlushToDisk); !written.ok()) {
    return written;
  }
  const std::string destination = benchmarkFolder + "/" + bmk.uuid();
  if (std::rename(builderFolder.c_str(), destination.c_str()) != 0) {
    return FileError("rename", builderFolder + " " + destination, errno);
  }
  FlushParentFolder(destination, FlushToDisk);
  LOG("Unfinished test recording found in {} was stored as {} with the title \"{}\"", builderFolder, destination,
      bmk.title());
  return OkStatus();
}

// Moves the working folder whole into the `recovered` folder.
Status SetAside(const std::string& builderFolder, const std::string& benchmarkFolder) {
  const std::string recovered = benchmarkFolder + "/" + kRecoveredFolderName;
  bool created = false;
  if (Status made = MakeFolder(recovered, created); !made.ok()) return made;
  ::benchmark::Benchmark bmk;
  std::string base = ReadDescriptor(builderFolder, bmk) && IsSafeName(bmk.uuid()) ? bmk.uuid() : std::string();
  if (base.empty()) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    base = fmt::format("unreadable-{}", seconds);
  }
  const std::string destination = FreeDestination(recovered, base);
  if (std::rename(builderFolder.c_str(), destination.c_str()) != 0) {
    return FileError("rename", builderFolder + " " + destination, errno);
  }
  LOG("Unfinished test recording found in {} was moved to {}", builderFolder, destination);
  return OkStatus();
}

// Recordings that earlier runs set aside are tried again; the folder goes once
// it is empty.
void RecoverSetAsideRecordings(const std::string& benchmarkFolder) {
  const std::string recovered = benchmarkFolder + "/" + kRecoveredFolderName;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(recovered, ec))) return;
  std::vector<std::string> folders;
  for (fs::directory_iterator it(recovered, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type;
    if (it->symlink_status(type).type() == fs::file_type::directory) folders.push_back(it->path().string());
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string& folder : folders) {
    if (Status stored = Recover(folder, benchmarkFolder); !stored.ok()) {
      LOG("Unable to store the unfinished test recording found in {}: {}", folder, stored.Message());
    }
  }
  fs::remove(recovered, ec);  // only when empty
}

}  // namespace

Status RecoverLeftOverRecording(const std::string& builderFolder, const std::string& benchmarkFolder) {
  RecoverSetAsideRecordings(benchmarkFolder);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(builderFolder, ec);
  if (!fs::exists(status)) return OkStatus();
  if (!fs::is_directory(status)) {
    // Not a recording: whatever it is, the working folder takes its place.
    fs::remove(builderFolder, ec);
    if (ec) return Error(fmt::format("remove {}: {}", builderFolder, ec.message()));
    return OkStatus();
  }
  Status recovered = Recover(builderFolder, benchmarkFolder);
  if (recovered.ok()) return recovered;
  LOG("Unable to store the unfinished test recording found in {}: {}", builderFolder, recovered.Message());
  return SetAside(builderFolder, benchmarkFolder);
}

}  // namespace thraxel::recording
