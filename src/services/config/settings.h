#pragma once

#include <string>
#include <string_view>

// Settings of the process that are not compiled in. Each is read from the
// environment when asked for, so a changed value takes effect at the next start
// of the Core (or the next use, whichever comes first); an unset or empty
// variable gives the shipped value.
namespace thraxel::config {

inline constexpr const char* kDeveloperPasswordVariable = "THRAXEL_DEVELOPER_PASSWORD";
inline constexpr std::string_view kDefaultDeveloperPassword = "quillomat";

inline constexpr const char* kCalibrationBaseAddressVariable = "THRAXEL_CALIBRATION_BASE_URL";
inline constexpr std::string_view kDefaultCalibrationBaseAddress = "https://calibration.zelkorrobotics.com/";

// The password that switches developer mode on (compared exactly).
std::string DeveloperPassword();

// Where calibration documents are fetched from: this address followed by the
// calibration ID and ".json". Always ends with a slash (one is added if the
// configured value lacks it).
std::string CalibrationBaseAddress();

}  // namespace thraxel::config
