#pragma once

#include <string>
#include <vector>

#include "managers/core/formula/formula_cache.h"
#include "resources/error.h"
#include "resources/sample.h"

namespace thraxel::core {

// Transformations further apart than this in their inputs' sample times
// produce no sample.
inline constexpr std::chrono::seconds kMaxInputTimeGap{2};

// Computes the samples of transformations from a set of samples. The three
// lists are parallel: entry k gives the signal of transformation k, its formula
// and the signals of its inputs in parameter order (0 for an input without a
// signal).
//
// With no transformation at all the samples come back unchanged. Otherwise the
// lists must have one length ("array parameters of different lengths"); the
// samples are indexed by signal (a later sample of one signal replaces an
// earlier one) and each transformation, in list order:
// - takes its parameters from the indexed samples (a result of an earlier
//   transformation of this call counts); a missing one is NaN;
// - is skipped when the sample times of its inputs (the zero time point left
//   out) have a gap of more than 2 s between neighbours, or when its formula
//   fails;
// - otherwise adds a sample of its signal: the latest input time (the zero time
//   point with none), all its inputs' active flags ANDed, the result.
// Returns every indexed sample sorted by signal. Compiled formulas come from
// `formulas`; the overload without it uses a cache shared by the process.
Result<std::vector<resources::Sample>> AppendTransformedSamples(
    const std::vector<resources::Sample>& samples, const std::vector<resources::SignalID>& transformationSignals,
    const std::vector<std::string>& transformationFormulas,
    const std::vector<std::vector<resources::SignalID>>& transformationInputs, formula::FormulaCache& formulas);

Result<std::vector<resources::Sample>> AppendTransformedSamples(
    const std::vector<resources::Sample>& samples, const std::vector<resources::SignalID>& transformationSignals,
    const std::vector<std::string>& transformationFormulas,
    const std::vector<std::vector<resources::SignalID>>& transformationInputs);

// The process-wide cache of compiled formulas.
formula::FormulaCache& SharedFormulaCache();

}  // namespace thraxel::core
