#pragma once

#include <string>

#include "resources/error.h"

namespace thraxel::recording {

// Folder below the test folder where an unfinished recording is set aside when
// it cannot be turned into a stored test. It is never listed as a test.
inline constexpr char kRecoveredFolderName[] = "recovered";

// The title of a stored test made from an unfinished recording, followed by the
// local date and time of its first sample ("2024-05-01 14:00:00").
inline constexpr char kRecoveredTitlePrefix[] = "Recovered recording of ";

// Makes room for a new working test at start. A working folder left behind by
// an earlier run (a crash, a kill, a power cut) that holds any sample becomes a
// stored test of its own, moved to <benchmarkFolder>/<uuid> like a commit does:
// its manual samples and closed segments as its descriptor lists them, and the
// segment that was being recorded closed from the sample files found in the
// folder (their records counted by reading them; a record cut short at the end
// of a file cut off), titled kRecoveredTitlePrefix and the time of its first
// sample. A working folder with no sample is removed. When the recording cannot
// be stored (its descriptor cannot be read, a file-system error), it is moved
// whole into <benchmarkFolder>/recovered/<name> instead, and the destination is
// logged. Recordings set aside there by earlier runs are tried again first,
// each in the same way (one that still cannot be stored stays there).
Status RecoverLeftOverRecording(const std::string& builderFolder, const std::string& benchmarkFolder);

}  // namespace thraxel::recording
