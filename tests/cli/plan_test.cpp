/*
 * Checks the plan reader: setting lines, the step table, refusals that name the offending line,
 * and the timed sequence of targets and samples built from a plan. It also covers the sequence's
 * limits on spacing and on the number of actions.
 */
#include "cli/plan.h"

#include <gtest/gtest.h>

namespace thraxel::cli {
namespace {

using std::chrono::milliseconds;

constexpr const char* kExample = R"(# a comment
title: Steps, 1100 to 1300
output: /boards/simulated_1/outputs/1

value,transition,transition_s,settle_s,hold_s,samples
1100, step, 0,   0.5, 1, 2
1300, ramp, 2,   0.5, 1, 1
)";

TEST(PlanTest, ParsesSettingsAndSteps) {
  auto plan = ParsePlan(kExample);
  ASSERT_TRUE(plan.ok()) << plan.Message();
  EXPECT_EQ(plan->title, "Steps, 1100 to 1300");
  EXPECT_EQ(plan->output, "/boards/simulated_1/outputs/1");
  // The example sets no start_delay_s, so the 1.5 s here comes from the reader's default.
  EXPECT_EQ(plan->startDelay, milliseconds(1500));
  ASSERT_EQ(plan->steps.size(), 2U);
  EXPECT_EQ(plan->steps[1].transition, Transition::Ramp);
  EXPECT_EQ(plan->steps[1].transitionTime, milliseconds(2000));
  EXPECT_EQ(plan->steps[0].samples, 2);
}

TEST(PlanTest, SequenceHasTargetsSamplesInTheHoldsAndAFinalInactiveTarget) {
  auto plan = ParsePlan(kExample);
  ASSERT_TRUE(plan.ok());
  auto actions = BuildSequence(*plan);
  ASSERT_TRUE(actions.ok()) << actions.Message();
  // step 1 at 0, its hold 0.5..1.5 s: samples at 0.75 and 1.25 s; step 2 at
  // 1.5 s, ramp 2 s + settle 0.5 s, hold 4..5 s: sample at 4.5 s; off at 5 s.
  struct Expected {
    milliseconds at;
    bool target;
    bool active;
    float value;
    // For the ramp, 1300 minus 1100 over 2 s gives 100 per second; steps have rate 0.
    float rate;
    bool sample;
  };
  // Samples sit at the centres of equal slices of the hold: a 1 s hold with 2 samples gives slice
  // centres 0.25 and 0.75 s into it. The final action keeps the last value but marks the output
  // inactive.
  const std::vector<Expected> expected = {
      {milliseconds(0), true, true, 1100, 0, false},  {milliseconds(750), false, false, 0, 0, true},
      {milliseconds(1250), false, false, 0, 0, true}, {milliseconds(1500), true, true, 1300, 100, false},
      {milliseconds(4500), false, false, 0, 0, true}, {milliseconds(5000), true, false, 1300, 0, false},
  };
  ASSERT_EQ(actions->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& a = (*actions)[i];
    EXPECT_EQ(a.offset, expected[i].at);
    EXPECT_EQ(a.hasTarget, expected[i].target);
    EXPECT_EQ(a.active, expected[i].active);
    EXPECT_FLOAT_EQ(a.value, expected[i].value);
    EXPECT_FLOAT_EQ(a.rateLimit, expected[i].rate);
    EXPECT_EQ(a.takeSample, expected[i].sample);
  }
}

TEST(PlanTest, BadPlansAreRefusedNamingTheLine) {
  const std::string head = "output: /boards/b/outputs/1\nvalue,transition,transition_s,settle_s,hold_s,samples\n";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"value,transition,transition_s,settle_s,hold_s,samples\n1,step,0,1,1,0\n", "the plan names no output"},
      {"output: x\n", "the plan has no table"},
      {head, "the plan has no steps"},
      {head + "abc,step,0,1,1,0\n", "plan line 3: value: \"abc\" is not a number"},
      {head + "1,jump,0,1,1,0\n", "plan line 3: transition must be \"step\" or \"ramp\""},
      {head + "1,step,-1,1,1,0\n", "plan line 3: transition_s must be between 0"},
      {head + "1,step,0,1,1\n", "plan line 3: expected 6 cells, found 5"},
      {head + "1,step,0,1,1,-2\n", "plan line 3: samples must be a whole number"},
      {head + "1,ramp,0,1,1,0\n", "plan line 3: a ramp needs a transition time above 0"},
      {head + "1,step,0,1,0.001,5\n", "plan line 3: the samples of a hold must be at least 1 ms apart"},
      {head + "1,step,0,1,nan,0\n", "plan line 3: hold_s: \"nan\" is not a number"},
      {"speed: 3\n" + head, "plan line 1: unknown setting \"speed\""},
      {"start_delay_s: 0.2\n" + head + "1,step,0,1,1,0\n", "plan line 1: start_delay_s must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = ParsePlan(c.text);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.Message().rfind(c.message, 0), 0U) << plan.Message();
  }
}

TEST(PlanTest, StepsWithoutTimeBetweenThemCannotBeOneSequence) {
  auto plan =
      ParsePlan("output: o\nvalue,transition,transition_s,settle_s,hold_s,samples\n1,step,0,0,0,0\n2,step,0,0,0,0\n");
  ASSERT_TRUE(plan.ok());
  // Parsing accepts zero-length steps; only building the sequence refuses two actions at the same
  // offset.
  auto actions = BuildSequence(*plan);
  ASSERT_FALSE(actions.ok());
  EXPECT_NE(actions.Message().find("less than 1 ms apart"), std::string::npos);
}

TEST(PlanTest, TooManyActionsForOneSequence) {
  std::string text = "output: o\nvalue,transition,transition_s,settle_s,hold_s,samples\n";
  for (int i = 0; i < 2000; ++i) text += "1,step,0,0,1,5\n";
  auto plan = ParsePlan(text);
  ASSERT_TRUE(plan.ok());
  auto actions = BuildSequence(*plan);
  ASSERT_FALSE(actions.ok());
  // Each of the 2000 steps gives one target and 5 samples, which makes 12000 actions. The final
  // inactive target brings the total to 12001.
  EXPECT_EQ(actions.Message(), "the plan makes 12001 actions; at most 10000 fit in one sequence");
}

}  // namespace
}  // namespace thraxel::cli
