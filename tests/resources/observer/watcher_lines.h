// What the observer tests look for: the late-consumer warning of a watcher
// and the process's thread count.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace thraxel::testing {

inline std::string LateLine(const std::string& alias) {
  return "Update cannot propagate on watcher alias: " + alias + ". Close the watch or continue calling Next()";
}

inline std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace thraxel::testing
