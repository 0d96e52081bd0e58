#pragma once

#include <string>

#include "resources/error.h"

namespace thraxel::recording {

// Folder below the test folder that keeps unfinished recordings found at start.
// It is never listed as a test.
inline constexpr char kRecoveredFolderName[] = "recovered";

// Makes room for a new working test at start. A working folder left behind by
// an earlier run is removed when it holds nothing worth keeping (only a
// descriptor without samples or segments); anything else (samples, sample
// files, a descriptor that cannot be read) is moved whole into
// <benchmarkFolder>/recovered/<name>, named by the recording's UUID when it can
// be read, and the destination is logged, so that it can be restored later.
Status SetAsideLeftOverRecording(const std::string& builderFolder, const std::string& benchmarkFolder);

}  // namespace thraxel::recording
