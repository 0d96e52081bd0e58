/*
 * Turns the text of a test plan into a Plan, then into a timeline of actions. ParsePlan reads
 * settings until the exact header line, then one row per step, which ParseStep checks cell by cell
 * through ParseNumber and ParseSeconds; each failure is wrapped with its line number.
 * BuildSequence lays the steps end to end from offset 0 and checks the result as a whole. It
 * relies on checks ParseStep made, such as a ramp's nonzero transition time, so it expects a plan
 * from ParsePlan.
 */
#include "cli/plan.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <sstream>

#include "resources/split.h"

namespace thraxel::cli {

namespace {

using std::chrono::nanoseconds;

// Compared with the whole trimmed line, so a header with spaces after its commas is not recognised
// and fails as a setting without a colon.
constexpr const char* kHeader = "value,transition,transition_s,settle_s,hold_s,samples";
constexpr nanoseconds kMinSpacing = std::chrono::milliseconds(1);
constexpr size_t kMaxActions = 10000;
// Longer than any test a stand runs; keeps the arithmetic far from overflow.
constexpr double kMaxSeconds = 7 * 24 * 3600.0;

// Strips spaces, tabs and carriage returns from both ends, the last so that CRLF files read with
// getline still parse; all-blank text gives the empty string.
std::string Trim(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t\r");
  return std::string(s.substr(begin, end - begin + 1));
}

Error LineError(int line, const std::string& what) { return Error(fmt::format("plan line {}: {}", line, what)); }

// Accepts only text that from_chars reads to its end: "1.5x" stops at the x, "1e400" sets ec, and
// "inf" or "nan" are read but refused by isfinite.
Result<double> ParseNumber(const std::string& text) {
  double v = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v)) {
    return Error(fmt::format("\"{}\" is not a number", text));
  }
  return v;
}

// The range is 0 to one week inclusive; the cast truncates toward zero, so "2.5" gives
// 2,500,000,000 ns.
Result<nanoseconds> ParseSeconds(const std::string& text, const char* field) {
  auto v = ParseNumber(text);
  if (!v) return Error(fmt::format("{}: {}", field, v.error().Message()));
  if (*v < 0 || *v > kMaxSeconds) return Error(fmt::format("{} must be between 0 and {} s", field, kMaxSeconds));
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(*v));
}

Result<PlanStep> ParseStep(const std::vector<std::string>& cells) {
  PlanStep step;
  auto value = ParseNumber(cells[0]);
  if (!value) return Error("value: " + value.error().Message());
  step.value = static_cast<float>(*value);
  if (cells[1] == "step") {
    step.transition = Transition::Step;
  } else if (cells[1] == "ramp") {
    step.transition = Transition::Ramp;
  } else {
    return Error(fmt::format("transition must be \"step\" or \"ramp\", not \"{}\"", cells[1]));
  }
  auto transition = ParseSeconds(cells[2], "transition_s");
  if (!transition) return transition.error();
  auto settle = ParseSeconds(cells[3], "settle_s");
  if (!settle) return settle.error();
  auto hold = ParseSeconds(cells[4], "hold_s");
  if (!hold) return hold.error();
  step.transitionTime = *transition;
  step.settleTime = *settle;
  step.holdTime = *hold;
  // Read as int, so "1.5", "+3" and values past int's range fail.
  int samples = -1;
  auto [ptr, ec] = std::from_chars(cells[5].data(), cells[5].data() + cells[5].size(), samples);
  if (cells[5].empty() || ec != std::errc() || ptr != cells[5].data() + cells[5].size() || samples < 0) {
    return Error(fmt::format("samples must be a whole number of 0 or more, not \"{}\"", cells[5]));
  }
  step.samples = samples;
  // BuildSequence divides the value change by this time.
  if (step.transition == Transition::Ramp && step.transitionTime <= nanoseconds::zero()) {
    return Error("a ramp needs a transition time above 0");
  }
  // Integer nanosecond division: a 0.05 s hold allows at most 50 samples (50 ms / 50 = 1 ms); 51
  // gives under 1 ms and fails, as does any sample count on a zero hold.
  if (step.samples > 0 && step.holdTime / step.samples < kMinSpacing) {
    return Error("the samples of a hold must be at least 1 ms apart");
  }
  return step;
}

}  // namespace

// Once the header is seen, every later non-blank, non-comment line is a row, so a setting after
// the table fails the 6-cell check; a setting given twice keeps its last value.
Result<Plan> ParsePlan(const std::string& text) {
  Plan plan;
  bool inTable = false;
  std::istringstream in(text);
  std::string raw;
  int lineNumber = 0;
  while (std::getline(in, raw)) {
    ++lineNumber;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (!inTable) {
      if (line == kHeader) {
        inTable = true;
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string::npos) {
        return LineError(lineNumber, fmt::format("expected \"key: value\" or the table header \"{}\"", kHeader));
      }
      const std::string key = Trim(std::string_view(line).substr(0, colon));
      const std::string value = Trim(std::string_view(line).substr(colon + 1));
      if (key == "title") {
        plan.title = value;
      } else if (key == "output") {
        plan.output = value;
      } else if (key == "start_delay_s") {
        auto delay = ParseSeconds(value, "start_delay_s");
        if (!delay) return LineError(lineNumber, delay.error().Message());
        if (*delay < std::chrono::seconds(1)) return LineError(lineNumber, "start_delay_s must be at least 1");
        plan.startDelay = *delay;
      } else {
        return LineError(lineNumber, fmt::format("unknown setting \"{}\"", key));
      }
      continue;
    }
    std::vector<std::string> cells;
    for (const auto& cell : resources::Split(line, ",")) cells.push_back(Trim(cell));
    if (cells.size() != 6) return LineError(lineNumber, fmt::format("expected 6 cells, found {}", cells.size()));
    auto step = ParseStep(cells);
    if (!step) return LineError(lineNumber, step.error().Message());
    plan.steps.push_back(*step);
  }
  if (plan.output.empty()) return Error("the plan names no output (\"output: /boards/<board>/outputs/<n>\")");
  if (!inTable) return Error(fmt::format("the plan has no table (header \"{}\")", kHeader));
  if (plan.steps.empty()) return Error("the plan has no steps");
  return plan;
}

// Each step takes transition, settle and hold time in turn. Example: at 0, a step with 1 s
// transition, 0.5 s settle, 2 s hold and 2 samples puts its target at 0, samples at 1.5 + 2·1/4 =
// 2 s and 1.5 + 2·3/4 = 3 s, and the next step at 3.5 s.
Result<std::vector<PlannedAction>> BuildSequence(const Plan& plan) {
  std::vector<PlannedAction> actions;
  nanoseconds at{0};
  // Starting from the first value gives a first-step ramp a rate of 0, the no-limit value.
  float previous = plan.steps.empty() ? 0 : plan.steps.front().value;
  for (const auto& step : plan.steps) {
    PlannedAction target;
    target.offset = at;
    target.hasTarget = true;
    target.active = true;
    target.value = step.value;
    if (step.transition == Transition::Ramp) {
      const double seconds = std::chrono::duration<double>(step.transitionTime).count();
      target.rateLimit = static_cast<float>(std::fabs(step.value - previous) / seconds);
    }
    actions.push_back(target);
    const nanoseconds holdStart = at + step.transitionTime + step.settleTime;
    for (int k = 0; k < step.samples; ++k) {
      // Centred in equal slices of the hold.
      PlannedAction sample;
      sample.offset = holdStart + step.holdTime * (2 * k + 1) / (2 * step.samples);
      sample.takeSample = true;
      actions.push_back(sample);
    }
    at = holdStart + step.holdTime;
    previous = step.value;
  }
  PlannedAction off;
  off.offset = at;
  off.hasTarget = true;
  off.value = previous;
  actions.push_back(off);

  // A hold may pass ParseStep yet fail here: a 2 ms hold with 2 samples puts samples at 0.5 and
  // 1.5 ms and the next action at 2 ms, 0.5 ms later. Reported numbers are 1-based.
  for (size_t i = 1; i < actions.size(); ++i) {
    if (actions[i].offset - actions[i - 1].offset < kMinSpacing) {
      return Error(
          fmt::format("actions {} and {} of the plan are less than 1 ms apart (give each step some time)", i, i + 1));
    }
  }
  if (actions.size() > kMaxActions) {
    return Error(fmt::format("the plan makes {} actions; at most {} fit in one sequence", actions.size(), kMaxActions));
  }
  return actions;
}

}  // namespace thraxel::cli
