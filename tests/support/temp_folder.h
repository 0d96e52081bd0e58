#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace thraxel::testing {

// A fresh folder under the system's temporary folder, removed with everything in
// it at the end of the scope. A folder that cannot be made fails the test.
class TempFolder {
 public:
  // `prefix` starts the folder's name, so that a left-over folder tells which
  // tests made it.
  explicit TempFolder(std::string_view prefix = "thraxel-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` in this folder.
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's content.
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace thraxel::testing
