#pragma once

#include <vector>

#include "managers/core/formula/formula_cache.h"
#include "resources/error.h"
#include "services/config/transformation.h"

namespace thraxel::core {

// Checks a new list of transformations against the current list of the same
// kind, element by element in order; the first failure is returned:
// - an ID that appeared earlier in the list: "duplicate transformation id
//   found: <id>";
// - a formula that fails with all 26 parameters 0: "formula <formula> parse
//   error: <reason>" (the empty formula passes);
// - a second draft: "only one draft transformation is allowed";
// - a maker-supplied transformation whose protected fields differ from the
//   current one of that ID: "changes to disallowed field <field> detected on
//   Zelkor Robotics transformation" (fields checked in the order CreateTime, to
//   the nearest second, InputType, CustomUnitSymbol, MinSystemCutoff,
//   MaxSystemCutoff, CalibrationFormula, FixedInputs, then
//   CalibrationFormulaInputs when the current one has fixed inputs);
// - in the user list, a new maker-supplied transformation that is not a draft,
//   unless `allowNewZelkor`: "user is not allowed to create a new Zelkor
//   Robotics transformation".
Status ValidateTransformations(const std::vector<config::Transformation>& next,
                               const std::vector<config::Transformation>& current, bool internal, bool allowNewZelkor,
                               formula::FormulaCache& formulas);

}  // namespace thraxel::core
