/*
 * Checks a proposed list of transformations before it replaces the current one, stopping at the
 * first element that fails. Each element goes through the same checks in order: its ID against
 * earlier entries, its formula compiled through the shared cache and evaluated, and the
 * single-draft rule. Maker-supplied entries then get two more checks: protected fields must match
 * the current entry of the same ID, and a new one must be permitted.
 */
#include "managers/core/transformations/validation.h"

#include <algorithm>
#include <optional>
#include <string>

#include "managers/core/formula/evaluate.h"
#include "resources/time_point.h"

namespace thraxel::core {
namespace {

// The first protected field of a maker-supplied transformation that differs.
std::optional<const char*> ChangedProtectedField(const config::Transformation& current,
                                                 const config::Transformation& next) {
  // Times that are equal after RoundToSecond pass, so a difference finer than that rounding is
  // never reported.
  if (resources::RoundToSecond(current.CreateTime()) != resources::RoundToSecond(next.CreateTime())) {
    return "CreateTime";
  }
  if (current.InputType() != next.InputType()) return "InputType";
  if (current.CustomUnitSymbol() != next.CustomUnitSymbol()) return "CustomUnitSymbol";
  if (!(current.MinSystemCutoff() == next.MinSystemCutoff())) return "MinSystemCutoff";
  if (!(current.MaxSystemCutoff() == next.MaxSystemCutoff())) return "MaxSystemCutoff";
  if (current.CalibrationFormula() != next.CalibrationFormula()) return "CalibrationFormula";
  if (current.FixedInputs() != next.FixedInputs()) return "FixedInputs";
  if (current.FixedInputs() && current.CalibrationFormulaInputs() != next.CalibrationFormulaInputs()) {
    return "CalibrationFormulaInputs";
  }
  return std::nullopt;
}

// Compiles through the cache and evaluates with every parameter zero. A compile failure and an
// evaluation failure both produce the same "parse error" message, and an empty text passes as 0.
Status CheckFormula(const std::string& text, formula::FormulaCache& formulas) {
  static const std::vector<double> kZeros(formula::kMaxParameters, 0.0);
  Result<float> result = 0.0f;
  if (!text.empty()) {
    const auto compiled = formulas.Get(text);
    result = compiled->ok() ? formula::Evaluate(compiled->value(), kZeros) : Result<float>(compiled->error());
  }
  if (!result) return Error("formula " + text + " parse error: " + result.error().Message());
  return OkStatus();
}

}  // namespace

Status ValidateTransformations(const std::vector<config::Transformation>& next,
                               const std::vector<config::Transformation>& current, bool internal, bool allowNewZelkor,
                               formula::FormulaCache& formulas) {
  bool draftSeen = false;
  for (std::size_t k = 0; k < next.size(); ++k) {
    const config::Transformation& t = next[k];
    // Each entry is compared only with the entries before it, so the error names the second
    // occurrence of an ID; the check is quadratic in the list length.
    const auto earlier = next.begin() + static_cast<std::ptrdiff_t>(k);
    if (std::any_of(next.begin(), earlier, [&](const auto& e) { return e.ID() == t.ID(); })) {
      return Error("duplicate transformation id found: " + t.ID());
    }
    if (Status s = CheckFormula(t.CalibrationFormula(), formulas); !s) return s;
    if (t.IsDraft()) {
      if (draftSeen) return Error("only one draft transformation is allowed");
      draftSeen = true;
    }
    // An entry that is not maker-supplied is done after the duplicate, formula and draft checks.
    if (!t.IsZelkorRobotics()) continue;
    const auto same = std::find_if(current.begin(), current.end(), [&](const auto& c) { return c.ID() == t.ID(); });
    if (same != current.end()) {
      if (const auto field = ChangedProtectedField(*same, t)) {
        return Error(std::string("changes to disallowed field ") + *field +
                     " detected on Zelkor Robotics transformation");
      }
    }
    // A current entry with this ID that is not itself maker-supplied does not count, so the
    // incoming one is treated as new.
    const bool existingZelkor = same != current.end() && same->IsZelkorRobotics();
    // A new maker-supplied entry passes if any one of these holds: permission is given, the entry
    // is a draft, or the list is internal.
    if (!existingZelkor && !allowNewZelkor && !t.IsDraft() && !internal) {
      return Error("user is not allowed to create a new Zelkor Robotics transformation");
    }
  }
  return OkStatus();
}

}  // namespace thraxel::core
