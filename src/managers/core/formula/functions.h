#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace thraxel::formula {

// The functions a formula may call. Arguments beyond a function's arity are
// evaluated and then ignored; fewer are an evaluation error.
enum class Function : uint8_t { kSqrt, kExp, kLog, kLog10, kMin, kMax, kClamp, kAbs };

std::optional<Function> FindFunction(std::string_view name);
std::string_view FunctionName(Function f);
std::size_t Arity(Function f);

// Applies f to its first Arity(f) arguments.
double Apply(Function f, const double* args);

// min and max as calibration formulas define them: NaN when either argument is
// NaN; -0 is smaller than +0.
double Min(double x, double y);
double Max(double x, double y);

}  // namespace thraxel::formula
