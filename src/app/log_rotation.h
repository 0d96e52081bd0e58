#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "resources/error.h"

namespace thraxel::app {

// <userPath>/logs/coreExe.log
std::filesystem::path LogFilePath(std::string_view userPath);

// Shifts the older generations of `log`: deletes log.bak2, then moves log.bak1
// to log.bak2, log.bak to log.bak1 and log to log.bak. A generation that does
// not exist is skipped; failures to delete or move are ignored.
void RotateLogGenerations(const std::filesystem::path& log);

// Creates `log` for writing, failing when it already exists, with read/write
// permission for everyone (less the process's umask). The folder is not created.
Result<std::FILE*> CreateLogFile(const std::filesystem::path& log);

// Creates the logs folder (and the user-data folder) when missing, rotates the
// generations, creates a fresh log file, writes the console lines that say
// where the log went and redirects the process-wide logger to it.
// Returns the open file, which must stay open while the process logs.
Result<std::FILE*> RotateAndOpenLog(std::string_view userPath);

}  // namespace thraxel::app
