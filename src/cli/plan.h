#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "resources/error.h"

namespace thraxel::cli {

// How a step reaches its value: at once, or at a constant rate over the
// transition time (the board's rate limiter does the ramp).
enum class Transition { Step, Ramp };

// One row of a test plan.
struct PlanStep {
  float value = 0;
  Transition transition = Transition::Step;
  std::chrono::nanoseconds transitionTime{0};
  std::chrono::nanoseconds settleTime{0};
  std::chrono::nanoseconds holdTime{0};
  int samples = 0;  // taken evenly spread over the hold
};

// A throttle test for one output: see the README's "Test plans".
struct Plan {
  std::string title;
  std::string output;  // output name, "/boards/<board>/outputs/<n>"
  std::chrono::nanoseconds startDelay{std::chrono::milliseconds(1500)};
  std::vector<PlanStep> steps;
};

// Reads a plan: "key: value" settings, then a CSV table with the header
// "value,transition,transition_s,settle_s,hold_s,samples". Lines starting with
// '#' and blank lines are ignored. Errors name the line.
Result<Plan> ParsePlan(const std::string& text);

// One action of the sequence built from a plan, at `offset` from its start.
struct PlannedAction {
  std::chrono::nanoseconds offset{0};
  bool hasTarget = false;
  bool active = false;
  float value = 0;
  float rateLimit = 0;  // units per second, 0: none
  bool takeSample = false;
};

// The timed actions of a plan, strictly increasing and at least 1 ms apart:
// each step's target, its samples, and a last action that makes the output
// inactive. Fails when the plan cannot be run as one sequence.
Result<std::vector<PlannedAction>> BuildSequence(const Plan& plan);

}  // namespace thraxel::cli
