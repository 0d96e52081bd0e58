// Calibration formulas: a 6-parameter formula compiled once against parsing
// it at every evaluation (the baseline), and the CPU that 50 transformations
// evaluated every 10 ms take. Prints one figure per line; medians of 5 runs.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "managers/core/formula/compiler.h"
#include "managers/core/formula/evaluate.h"
#include "managers/core/formula/formula_cache.h"
#include "managers/core/transformations/append_transformed_samples.h"

namespace {

using thraxel::formula::Compile;
using thraxel::formula::Evaluate;
using thraxel::formula::EvaluateFormula;
using thraxel::formula::FormulaCache;

// A load-cell style polynomial with an offset and a ratio, and the same with a
// power term (where the cost of the power function itself dominates).
constexpr const char* kSixInputs = "a * 1.0249 + b * b * -0.00031 - (c - 2.5) / d + e * e * e * 0.0012 * f";
// Same formula with the cubed term replaced by `e ** 0.5`, so the cost of the power function can
// be compared with plain multiplication.
constexpr const char* kSixInputsPower = "a * 1.0249 + b * b * -0.00031 - (c - 2.5) / d + e ** 0.5 * f";
constexpr int kRuns = 5;

// Every result is written to this volatile variable, so the compiler cannot drop an evaluation
// whose result would otherwise be unused.
volatile float sink;

// Measures CPU time of the calling thread only, so time spent preempted or sleeping does not count
// toward the rate.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Calls `step` in batches for about `seconds` of thread CPU; steps per second.
double Rate(const std::function<void(int)>& step, double seconds) {
  // Steps run in batches of 1000 so the cost of reading the clock is spread over many calls. The
  // last batch can run past `seconds` by up to 999 steps, and those steps are still counted.
  const double start = ThreadCpuSeconds();
  long long n = 0;
  double elapsed = 0;
  while (elapsed < seconds) {
    // The step receives a running index. Callers mask it with `& 63` so it always selects one of
    // the 64 prepared parameter vectors.
    for (int k = 0; k < 1000; ++k) step(static_cast<int>(n + k));
    n += 1000;
    elapsed = ThreadCpuSeconds() - start;
  }
  return static_cast<double>(n) / elapsed;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With kRuns = 5 the sorted index is 2, the true middle. For an even count this would pick the
  // upper of the two middle values.
  return v[v.size() / 2];
}

double MedianRate(const std::function<void(int)>& step, double seconds) {
  std::vector<double> rates;
  for (int r = 0; r < kRuns; ++r) rates.push_back(Rate(step, seconds));
  return Median(rates);
}

std::vector<double> Params(int k) {
  // `k & 63` gives 64 distinct x values from 1.00 to 1.63, and the other parameters are 2x to 6x.
  // For example, k = 10 gives {1.1, 2.2, 3.3, 4.4, 5.5, 6.6}. Because d = 4x, the divisor is never
  // zero.
  const double x = 1.0 + (k & 63) * 0.01;
  return {x, 2 * x, 3 * x, 4 * x, 5 * x, 6 * x};
}

}  // namespace

int main() {
  // The formula is compiled once before any timing. If compiling fails, the error is printed and
  // the program exits with 1, so no figures are produced.
  const auto program = Compile(kSixInputs);
  if (!program.ok()) {
    std::fprintf(stderr, "%s\n", program.error().Message().c_str());
    return 1;
  }
  std::vector<std::vector<double>> params;
  // Parameter vectors are built ahead of time so that building them is not part of the measured
  // cost.
  for (int k = 0; k < 64; ++k) params.push_back(Params(k));

  const double compiled = MedianRate([&](int k) { sink = Evaluate(*program, params[k & 63]).value_or(0); }, 0.3);
  // Baseline: the text is handed over on every call, so parsing is included in each evaluation.
  const double parsed = MedianRate([&](int k) { sink = EvaluateFormula(kSixInputs, params[k & 63]).value_or(0); }, 0.3);
  FormulaCache cache;
  const std::string text = kSixInputs;
  // Each step does a lookup in the cache by the full text and then evaluates the stored value, so
  // the lookup cost appears in this figure.
  const double cached =
      MedianRate([&](int k) { sink = Evaluate(cache.Get(text)->value(), params[k & 63]).value_or(0); }, 0.3);
  std::printf("six_parameter_compiled: %.0f evaluations/s\n", compiled);
  std::printf("six_parameter_cache_lookup_and_evaluate: %.0f evaluations/s\n", cached);
  std::printf("six_parameter_parse_every_time (baseline): %.0f evaluations/s\n", parsed);
  // A ratio above 1 means the precompiled formula evaluates faster than parsing on every call.
  std::printf("compiled_vs_parse_every_time: %.1f x\n", compiled / parsed);

  const auto power = Compile(kSixInputsPower);
  const double powerCompiled = MedianRate([&](int k) { sink = Evaluate(*power, params[k & 63]).value_or(0); }, 0.3);
  const double powerParsed =
      MedianRate([&](int k) { sink = EvaluateFormula(kSixInputsPower, params[k & 63]).value_or(0); }, 0.3);
  std::printf("six_parameter_with_power_compiled: %.0f evaluations/s\n", powerCompiled);
  std::printf("six_parameter_with_power_parse_every_time (baseline): %.0f evaluations/s\n", powerParsed);
  std::printf("with_power_compiled_vs_parse_every_time: %.1f x\n", powerCompiled / powerParsed);

  // 50 distinct formulas, looked up by text and evaluated once per 10 ms cycle.
  std::vector<std::string> formulas;
  // The 50 texts differ only in the trailing ` + t`, which makes them 50 distinct keys for the
  // cache.
  for (int t = 0; t < 50; ++t) formulas.push_back(std::string(kSixInputs) + " + " + std::to_string(t));
  // One step here is a whole cycle of 50 evaluations, so `cycles` is cycles per CPU second.
  const double cycles = MedianRate(
      [&](int k) {
        for (const auto& f : formulas) sink = Evaluate(cache.Get(f)->value(), params[k & 63]).value_or(0);
      },
      0.3);
  const double parsedCycles = MedianRate(
      [&](int k) {
        for (const auto& f : formulas) sink = EvaluateFormula(f, params[k & 63]).value_or(0);
      },
      0.3);
  std::printf("fifty_formulas_cycle: %.2f us\n", 1e6 / cycles);
  // A cycle every 10 ms is 100 cycles a second, which needs 100 / cycles of a core. For example,
  // 20000 cycles/s gives 0.005 of a core, printed as 0.5 %.
  std::printf("fifty_formulas_every_10ms: %.3f %% of a core\n", 100.0 * (100.0 / cycles));
  std::printf("fifty_formulas_every_10ms_parse_every_time (baseline): %.3f %% of a core\n",
              100.0 * (100.0 / parsedCycles));

  // The live cycle: 50 six-input transformations over the latest samples of
  // 200 signals, through AppendTransformedSamples with compiled formulas.
  std::vector<thraxel::resources::Sample> latest;
  const auto t0 = thraxel::resources::TimePoint(std::chrono::seconds(1'700'000'000));
  // Signals 1 to 200 get one sample each. Each sample is stamped `sid` ms after a fixed base time
  // and carries the value 1 + sid.
  for (int sid = 1; sid <= 200; ++sid) latest.emplace_back(sid, t0 + std::chrono::milliseconds(sid), true, 1.0f + sid);
  std::vector<thraxel::resources::SignalID> signals;
  std::vector<std::vector<thraxel::resources::SignalID>> inputs;
  // Transformation t writes signal 1000 + t from inputs t+1 to t+6. Those stay within 1 to 55, so
  // every input has a sample in `latest`.
  for (int t = 0; t < 50; ++t) {
    signals.push_back(1000 + t);
    inputs.push_back({1 + t, 2 + t, 3 + t, 4 + t, 5 + t, 6 + t});
  }
  // A separate cache from `cache`, so entries from the earlier lookups are not shared with the
  // live cycle.
  FormulaCache liveCache;
  const double liveCycles = MedianRate(
      [&](int) {
        auto out = thraxel::core::AppendTransformedSamples(latest, signals, formulas, inputs, liveCache);
        // Stores the output count, or 0 on error, so the call's result is used.
        sink = out.ok() ? static_cast<float>(out->size()) : 0;
      },
      0.3);
  std::printf("fifty_transformations_live_cycle: %.2f us\n", 1e6 / liveCycles);
  // Same conversion as above: 100 cycles a second divided by cycles per CPU second, shown as a
  // percentage.
  std::printf("fifty_transformations_live_every_10ms: %.3f %% of a core\n", 100.0 * (100.0 / liveCycles));
  return 0;
}
