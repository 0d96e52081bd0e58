#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/error.h"
#include "resources/sample.h"

namespace thraxel::core {

// One transformation of a calibration document of the maker's service.
struct CalibrationElement {
  resources::InputType inputType = resources::InputType::Unknown;
  std::string customUnitSymbol;
  std::string calibrationFormula;
  std::vector<std::string> calibrationFormulaInputs;  // resource names, in parameter order
  float minSystemCutoff = 0;
  float maxSystemCutoff = 0;
};

struct CalibrationDocument {
  resources::TimePoint createTime{};
  std::vector<CalibrationElement> transformations;
};

// Decodes a calibration document: one JSON object with "create_time" (RFC
// 3339) and "transformations". Unknown keys are ignored; an absent or null key
// reads as its empty value; a key of the wrong type, malformed JSON or a
// creation time that is not RFC 3339 is an error.
Result<CalibrationDocument> ParseCalibrationDocument(std::string_view body);

}  // namespace thraxel::core
