/*
 * Computes transformation samples by indexing the given samples by signal and evaluating each
 * transformation's formula over its inputs' values in list order, so a later transformation can
 * read an earlier one's result. A gap check on input times drops transformations whose inputs lie
 * too far apart. Compiled formulas come from a cache, by default one static cache shared by the
 * process.
 */
#include "managers/core/transformations/append_transformed_samples.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "managers/core/formula/evaluate.h"
#include "resources/time_point.h"

namespace thraxel::core {
namespace {

using resources::Sample;
using resources::SignalID;
using resources::TimePoint;

// The largest gap between neighbouring times, zero time points left out.
// Differences are taken without overflow whatever the times.
uint64_t LargestGapNanos(std::vector<TimePoint>& times) {
  // Missing inputs push the latest time seen so far, which is zero when none came before; dropping
  // zeros keeps those from counting as a huge gap.
  std::erase(times, resources::kZeroTimePoint);
  std::sort(times.begin(), times.end());
  uint64_t largest = 0;
  for (std::size_t k = 1; k < times.size(); ++k) {
    const auto a = static_cast<uint64_t>(times[k - 1].time_since_epoch().count());
    const auto b = static_cast<uint64_t>(times[k].time_since_epoch().count());
    largest = std::max(largest, b - a);  // modulo 2^64: exact, as b >= a
  }
  return largest;
}

}  // namespace

formula::FormulaCache& SharedFormulaCache() {
  // A function-local static, built on first use and kept for the life of the process.
  static formula::FormulaCache cache;
  return cache;
}

Result<std::vector<Sample>> AppendTransformedSamples(const std::vector<Sample>& samples,
                                                     const std::vector<SignalID>& signals,
                                                     const std::vector<std::string>& formulas,
                                                     const std::vector<std::vector<SignalID>>& inputs,
                                                     formula::FormulaCache& cache) {
  // Only on this path do duplicates and the original order survive; every other path returns one
  // sample per signal, sorted.
  if (signals.empty() && formulas.empty() && inputs.empty()) return samples;
  if (signals.size() != formulas.size() || signals.size() != inputs.size()) {
    return Error("array parameters of different lengths");
  }
  std::map<SignalID, Sample> indexed;
  // A later sample of one signal overwrites an earlier one.
  for (const Sample& s : samples) indexed.insert_or_assign(s.SignalID(), s);

  constexpr auto kMaxGap = static_cast<uint64_t>(std::chrono::nanoseconds(kMaxInputTimeGap).count());
  std::vector<double> params;
  std::vector<TimePoint> times;
  for (std::size_t k = 0; k < signals.size(); ++k) {
    params.clear();
    times.clear();
    TimePoint latest = resources::kZeroTimePoint;
    bool active = true;
    for (const SignalID input : inputs[k]) {
      // Signal 0 marks an input with no signal and counts as missing without a lookup.
      const auto it = input != 0 ? indexed.find(input) : indexed.end();
      if (it == indexed.end()) {
        params.push_back(std::numeric_limits<double>::quiet_NaN());
        times.push_back(latest);
        continue;
      }
      const Sample& s = it->second;
      params.push_back(static_cast<double>(s.Value()));
      times.push_back(s.Timestamp());
      latest = std::max(latest, s.Timestamp());
      // Only inputs that were found take part in the AND; missing ones leave the flag unchanged.
      active = active && s.Active();
    }
    // Example: inputs at 1 s and 4 s give a 3 s gap, more than 2 s, so no sample; inputs at 1 s
    // and 3 s give exactly 2 s and pass, because only a larger gap skips.
    if (LargestGapNanos(times) > kMaxGap) continue;
    const auto compiled = cache.Get(formulas[k]);
    // A formula that fails to compile, or an evaluation without a value, skips the transformation
    // silently, and its signal keeps any sample it had in `samples`.
    if (!compiled->ok()) continue;
    const auto value = formula::Evaluate(compiled->value(), params);
    if (!value) continue;
    // Writing by signal lets this result replace an incoming sample of the same signal, and later
    // transformations see the new value.
    indexed.insert_or_assign(signals[k], Sample(signals[k], latest, active, *value));
  }
  std::vector<Sample> out;
  out.reserve(indexed.size());
  // Map iteration yields the samples sorted by signal.
  for (const auto& [sid, s] : indexed) out.push_back(s);
  return out;
}

Result<std::vector<Sample>> AppendTransformedSamples(const std::vector<Sample>& samples,
                                                     const std::vector<SignalID>& signals,
                                                     const std::vector<std::string>& formulas,
                                                     const std::vector<std::vector<SignalID>>& inputs) {
  return AppendTransformedSamples(samples, signals, formulas, inputs, SharedFormulaCache());
}

}  // namespace thraxel::core
