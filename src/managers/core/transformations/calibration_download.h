#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "resources/error.h"

namespace thraxel::core {

inline constexpr std::chrono::milliseconds kCalibrationDownloadLimit{5000};
// A calibration document is a few kilobytes; anything past this is refused.
inline constexpr std::size_t kMaxCalibrationDocumentBytes = 1 << 20;

inline constexpr const char* kCalibrationNotAvailableMessage =
    "calibration data for provided ID not available. Please retry";

// One HTTP(S) GET of `address`, the whole exchange (connection, request,
// redirects, body) limited to `limit`. Returns the body of a 200 answer. A
// failed request (logged with its reason) or another status (logged as "Status
// code: " and the status) gives "calibration data for provided ID not
// available. Please retry". Blocks the calling thread for at most `limit`.
Result<std::string> DownloadCalibration(const std::string& address,
                                        std::chrono::milliseconds limit = kCalibrationDownloadLimit);

}  // namespace thraxel::core
