/*
 * Maps function names to the Function enum and arity through one table, and evaluates a called
 * function on numbers already taken from the evaluation stack, with min and max treating NaN and
 * signed zeros in their own way.
 */
#include "managers/core/formula/functions.h"

#include <cmath>
#include <limits>

namespace thraxel::formula {
namespace {

struct Entry {
  std::string_view name;
  Function function;
  std::size_t arity;
};

// FunctionName and Arity index this table by the enum's value, so its rows must stay in the enum's
// order.
constexpr Entry kFunctions[] = {
    {"sqrt", Function::kSqrt, 1},   {"exp", Function::kExp, 1}, {"log", Function::kLog, 1},
    {"log10", Function::kLog10, 1}, {"min", Function::kMin, 2}, {"max", Function::kMax, 2},
    {"clamp", Function::kClamp, 3}, {"abs", Function::kAbs, 1},
};

// 1 / ln(10), the factor stored calibrations were computed with (not std::log10).
constexpr double kLog10OfE = 0.4342944819032518;

}  // namespace

std::optional<Function> FindFunction(std::string_view name) {
  for (const Entry& e : kFunctions) {
    if (e.name == name) return e.function;
  }
  return std::nullopt;
}

std::string_view FunctionName(Function f) { return kFunctions[static_cast<std::size_t>(f)].name; }

std::size_t Arity(Function f) { return kFunctions[static_cast<std::size_t>(f)].arity; }

double Min(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  // Both zeros compare equal, so the sign decides: Min(+0, -0) gives -0, and Max(-0, +0) gives +0.
  if (x == 0 && y == 0) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}

double Max(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0 && y == 0) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}

double Apply(Function f, const double* a) {
  switch (f) {
    case Function::kSqrt:
      return std::sqrt(a[0]);
    case Function::kExp:
      return std::exp(a[0]);
    case Function::kLog:
      return std::log(a[0]);
    case Function::kLog10:
      return std::log(a[0]) * kLog10OfE;
    case Function::kMin:
      return Min(a[0], a[1]);
    case Function::kMax:
      return Max(a[0], a[1]);
    case Function::kClamp:
      // a[1] is the lower bound and a[2] the upper one: clamp(5, 0, 3) gives Max(5, 0) = 5, then
      // Min(5, 3) = 3.
      return Min(Max(a[0], a[1]), a[2]);
    case Function::kAbs:
      return std::fabs(a[0]);
  }
  // Reached only for a value outside the enumerators.
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace thraxel::formula
