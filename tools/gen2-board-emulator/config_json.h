#pragma once

#include <string>

#include "resources/error.h"
#include "tools/gen2-board-emulator/board_config.h"

namespace thraxel::emulator {

// Reads a board description in JSON over `base`: every key given replaces the
// base's value, lists ("inputs", "outputs", "faults", "script", ...) replace the
// base's list whole. Unknown keys are errors, so that a misspelt option does not
// go unnoticed. The keys are those of the README's example.
Result<BoardConfig> ParseConfigJson(const std::string& text, BoardConfig base = DefaultBoardConfig());
Result<BoardConfig> LoadConfigFile(const std::string& path, BoardConfig base = DefaultBoardConfig());

// The description as JSON (what --print-config shows).
std::string ConfigToJson(const BoardConfig& config);

}  // namespace thraxel::emulator
