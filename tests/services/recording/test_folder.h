#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_folder.h"

namespace thraxel::recording::testing {

// A temporary folder for stored tests, removed with its content at the end of
// the scope.
class TestFolder {
 public:
  // The folder, or `name` in it.
  std::string Path(const std::string& name = "") const {
    return name.empty() ? folder_.Path().string() : folder_.File(name);
  }

 private:
  thraxel::testing::TempFolder folder_{"thraxel-storage"};
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string contents;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) contents.append(chunk, static_cast<std::size_t>(in.gcount()));
  return contents;
}

inline void WriteFile(const std::string& path, const std::string& contents) {
  // A new file rather than a truncated one: ext4 flushes a truncated file to
  // the disk when it is closed, which makes tests that rewrite files slow.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

}  // namespace thraxel::recording::testing
