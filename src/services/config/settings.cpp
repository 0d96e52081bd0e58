/*
 * Reads each setting from its environment variable on every call, falling back to the compiled
 * default when the variable is unset or empty.
 */
#include "services/config/settings.h"

#include <cstdlib>

namespace thraxel::config {
namespace {

std::string FromEnvironment(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace

std::string DeveloperPassword() { return FromEnvironment(kDeveloperPasswordVariable, kDefaultDeveloperPassword); }

std::string CalibrationBaseAddress() {
  std::string address = FromEnvironment(kCalibrationBaseAddressVariable, kDefaultCalibrationBaseAddress);
  // Adds a slash only when it is missing: "x" becomes "x/", and "x/" stays as it is.
  if (address.back() != '/') address.push_back('/');
  return address;
}

}  // namespace thraxel::config
