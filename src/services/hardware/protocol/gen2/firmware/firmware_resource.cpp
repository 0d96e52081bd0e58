/*
 * Serves firmware images from the built-in file table by exact name. Open wraps the matching
 * entry's bytes in a span without copying them, and List returns the names in table order.
 */
#include "services/hardware/protocol/gen2/firmware/firmware_resource.h"

#include "services/hardware/protocol/gen2/firmware/firmware_files.h"

namespace thraxel::gen2::firmware {

std::string MainProgramFileName(const std::string& version) {
  return "firmware/main_program_firmware_" + version + ".bin";
}

Result<File> Open(const std::string& name) {
  for (const auto& f : detail::BuiltInFiles()) {
    if (name == f.name) return File{f.name, std::span<const uint8_t>(f.data, f.size), f.standIn};
  }
  return Error("open " + name + ": file does not exist");
}

std::vector<std::string> List() {
  std::vector<std::string> names;
  for (const auto& f : detail::BuiltInFiles()) names.emplace_back(f.name);
  return names;
}

}  // namespace thraxel::gen2::firmware
