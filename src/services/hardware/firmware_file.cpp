/*
 * Helpers for checking and reading a custom firmware file: the extension of the last path element,
 * a std::filesystem lookup that reports errors through error_code, and a bounded read with C
 * stdio. Failures come back as Error texts that start with the operation and the path.
 */
#include "services/hardware/firmware_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace thraxel::hardware {

std::string FirmwareFileExtension(const std::string& path) {
  // Example: "a.d/fw" puts the separator at 3, so the name is "fw" without a dot and "" is
  // returned; "C:\x\fw.tar.bin" gives ".bin".
  const std::size_t separator = path.find_last_of("/\\");
  const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

Result<FirmwareFileInfo> StatFirmwareFile(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return Error("stat " + path + ": " + ec.message());
  FirmwareFileInfo info;
  info.directory = std::filesystem::is_directory(status);
  if (!info.directory) {
    // The size is asked for only when the path is not a directory.
    info.size = std::filesystem::file_size(path, ec);
    if (ec) return Error("stat " + path + ": " + ec.message());
  }
  return info;
}

namespace {
std::string Reason(int error) { return std::error_code(error, std::generic_category()).message(); }
}  // namespace

Result<std::vector<uint8_t>> ReadFirmwareFile(const std::string& path, std::size_t maxBytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Error("open " + path + ": " + Reason(errno));
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  // Reads in chunks of up to 64 KiB until maxBytes is reached or a read comes up short; for
  // example, maxBytes 1500001 takes 22 full chunks (1441792 bytes), then asks for 58209.
  while (data.size() < maxBytes) {
    const std::size_t want = std::min(sizeof(chunk), maxBytes - data.size());
    const std::size_t n = std::fread(chunk, 1, want, file);
    data.insert(data.end(), chunk, chunk + n);
    // A short read means end of file or an error; ferror below tells them apart.
    if (n < want) break;
  }
  const bool failed = std::ferror(file) != 0;
  // errno is saved before fclose, which could change it.
  const int error = errno;
  std::fclose(file);
  if (failed) return Error("read " + path + ": " + Reason(error));
  return data;
}

}  // namespace thraxel::hardware
