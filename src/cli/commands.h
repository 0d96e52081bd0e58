#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/client.h"

namespace thraxel::cli {

// Each command returns the program's exit status; errors are written to
// standard error as one line.
int ShowStatus(Client& client);
int ListBoards(Client& client);
int ListInputs(Client& client);
int ListOutputs(Client& client);
int ListTests(Client& client);
// A live table of the latest samples (plain lines when standard output is not
// a terminal); `filter` keeps the signals or inputs named (all when empty).
// `rounds` 0 runs until interrupted.
int Watch(Client& client, const std::vector<std::string>& filter, int rounds);

// Drives the output and holds it (keeping the heartbeat) until interrupted or
// `holdFor` passed; the output is inactive again when the command ends.
int SetOutput(Client& client, const std::string& output, float value, float rate,
              std::optional<std::chrono::milliseconds> holdFor);
// Makes every active output inactive.
int StopOutputs(Client& client);
int TriggerCutoff(Client& client);
int ClearCutoff(Client& client);
int Tare(Client& client);

// Runs a test plan while recording and saves it as a test.
int RunPlan(Client& client, const std::string& file);

// Writes a test's data as CSV to standard output.
struct ExportOptions {
  std::optional<int> continuousSegment;
  std::chrono::nanoseconds resampleStep{0};
  float lowPassCutoffHz = 0;
};
int ExportTest(Client& client, const std::string& test, const ExportOptions& options);

// Writes "thraxel: <message>" to standard error and returns 1.
int Fail(const std::string& message);

}  // namespace thraxel::cli
