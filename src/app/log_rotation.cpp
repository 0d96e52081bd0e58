#include "app/log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "resources/log.h"

namespace thraxel::app {
namespace {

// True unless the file system answers "not found" for `path`.
bool Exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Creates `folder` and the folders above it that are missing, with permission
// bits 0755. Failures are left to the creation of the log file to report.
void MakeFolders(const std::filesystem::path& folder) {
  std::filesystem::path path;
  for (const auto& part : folder) {
    path /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

std::filesystem::path WithSuffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

}  // namespace

std::filesystem::path LogFilePath(std::string_view userPath) {
  return (std::filesystem::path(userPath) / "logs" / "coreExe.log").lexically_normal();
}

void RotateLogGenerations(const std::filesystem::path& log) {
  const auto bak = WithSuffix(log, ".bak");
  const auto bak1 = WithSuffix(log, ".bak1");
  const auto bak2 = WithSuffix(log, ".bak2");
  std::error_code ignored;
  if (Exists(bak2)) std::filesystem::remove(bak2, ignored);
  if (Exists(bak1)) std::filesystem::rename(bak1, bak2, ignored);
  if (Exists(bak)) std::filesystem::rename(bak, bak1, ignored);
  if (Exists(log)) std::filesystem::rename(log, bak, ignored);
}

Result<std::FILE*> CreateLogFile(const std::filesystem::path& log) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Error(fmt::format("open {}: {}", log.string(), std::strerror(errno)));
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    int error = errno;
    ::close(fd);
    return Error(fmt::format("open {}: {}", log.string(), std::strerror(error)));
  }
  return file;
}

Result<std::FILE*> RotateAndOpenLog(std::string_view userPath) {
  const auto path = LogFilePath(userPath);
  // A new user-data folder gets its logs folder (and the folder itself).
  MakeFolders(path.parent_path());
  RotateLogGenerations(path);
  auto file = CreateLogFile(path);
  if (!file.ok()) return file;
  LOG("");
  LOG("STARTING CORE");
  LOG("Core log: {}", path.string());
  LOG("Panic and exit will still be displayed here:");
  log::RedirectToFile(*file);
  return file;
}

}  // namespace thraxel::app
