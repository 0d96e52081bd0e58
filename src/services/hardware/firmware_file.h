#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "resources/error.h"

namespace thraxel::hardware {

// The largest firmware file a board accepts, in bytes.
inline constexpr std::uintmax_t kMaxFirmwareFileSize = 1500000;

// The extension of the last element of `path` (after the last slash or
// backslash): from its last dot, including the dot; "" without a dot.
std::string FirmwareFileExtension(const std::string& path);

struct FirmwareFileInfo {
  bool directory = false;
  std::uintmax_t size = 0;
};

// Looks the file up; "stat <path>: <reason>" when it cannot.
Result<FirmwareFileInfo> StatFirmwareFile(const std::string& path);

// The file's content, at most `maxBytes` of it; "open <path>: <reason>" or
// "read <path>: <reason>" on failure.
Result<std::vector<uint8_t>> ReadFirmwareFile(const std::string& path, std::size_t maxBytes);

}  // namespace thraxel::hardware
