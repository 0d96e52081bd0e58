/*
 * Checks and upper-cases a calibration ID. It also derives free transformation IDs from it by
 * appending -1, -2 and so on, with a linear search of the IDs in use.
 */
#include "managers/core/transformations/calibration_id.h"

#include <algorithm>

namespace thraxel::core {
namespace {

constexpr std::size_t kCalibrationIdLength = 5;

// Plain range checks, so the result does not depend on the locale, and bytes above 0x7f are
// rejected.
bool IsAsciiAlphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool Used(const std::vector<std::string>& used, const std::string& id) {
  return std::find(used.begin(), used.end(), id) != used.end();
}

}  // namespace

Result<std::string> NormalizeCalibrationId(std::string_view id) {
  if (id.size() != kCalibrationIdLength) return Error("transformation ID should be 5 characters");
  if (!std::all_of(id.begin(), id.end(), IsAsciiAlphanumeric)) {
    return Error("transformation ID should contain only alphanumeric characters");
  }
  std::string upper(id);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::vector<std::string> ChooseTransformationIds(const std::string& id, std::size_t count,
                                                 std::vector<std::string> used) {
  std::vector<std::string> chosen;
  for (std::size_t k = 0; k < count; ++k) {
    std::string next = id;
    // For id AB12C with nothing used, count 1 gives AB12C. With AB12C used, it gives AB12C-1.
    // Count 2 with AB12C-1 used gives AB12C-2 and AB12C-3.
    if (count > 1 || Used(used, next)) {
      for (std::size_t n = 1;; ++n) {
        next = id + "-" + std::to_string(n);
        if (!Used(used, next)) break;
      }
    }
    used.push_back(next);
    chosen.push_back(std::move(next));
  }
  return chosen;
}

}  // namespace thraxel::core
