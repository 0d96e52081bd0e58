#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "managers/core/formula/program.h"
#include "resources/error.h"

namespace thraxel::formula {

// Formulas name at most this many parameters, "a" to "z".
inline constexpr std::size_t kMaxParameters = 26;

// Evaluates a compiled formula as a calibration: parameter k is the k-th
// letter. The empty formula is 0 whatever the parameters. More than 26
// parameters, an evaluation error, a result that is not a number or a NaN
// result is an error; otherwise the result as a float.
Result<float> Evaluate(const Program& program, std::span<const double> params);

// Compiles and evaluates in one step (the text is parsed at every call: for
// repeated evaluation compile once, or use a FormulaCache).
Result<float> EvaluateFormula(std::string_view formula, std::span<const double> params);

}  // namespace thraxel::formula
