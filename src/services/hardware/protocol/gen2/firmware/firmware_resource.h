#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "resources/error.h"

// The read-only folder "firmware" built into the program: one main-program
// image per supported version, named "main_program_firmware_<version>.bin".
// The images are the board maker's and opaque to the Core; a build without
// them carries a stand-in test image for the expected version instead (see
// README.md in this folder).
namespace thraxel::gen2::firmware {

struct File {
  std::string name;  // "firmware/main_program_firmware_1.0.0.bin"
  std::span<const uint8_t> data;
  bool standIn = false;  // the build's stand-in test image, not a board program
};

// "firmware/main_program_firmware_" + version + ".bin".
std::string MainProgramFileName(const std::string& version);

// The built-in file of that name; fails with "open <name>: file does not exist".
Result<File> Open(const std::string& name);

// The names of every built-in file.
std::vector<std::string> List();

}  // namespace thraxel::gen2::firmware
