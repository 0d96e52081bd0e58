/*
 * Turns a compiled Program, or formula text compiled on the spot, into a float, mapping a
 * truth-valued or NaN result to an error.
 */
#include "managers/core/formula/evaluate.h"

#include <cmath>

#include "managers/core/formula/compiler.h"

namespace thraxel::formula {

Result<float> Evaluate(const Program& program, std::span<const double> params) {
  if (program.Empty()) return 0.0f;
  if (params.size() > kMaxParameters) return Error("cannot evaluate more than 26 formula parameters");
  auto value = program.Run(params);
  if (!value) return value.error();
  if (value->truth) return Error("result is not a float64");
  // Infinite results pass this check.
  if (std::isnan(value->number)) return Error("result of the evaluated expression is NaN");
  return static_cast<float>(value->number);
}

Result<float> EvaluateFormula(std::string_view formula, std::span<const double> params) {
  // Empty text skips compiling; blank text compiles to the empty program and also gives 0.
  if (formula.empty()) return 0.0f;
  auto program = Compile(formula);
  if (!program) return program.error();
  return Evaluate(*program, params);
}

}  // namespace thraxel::formula
