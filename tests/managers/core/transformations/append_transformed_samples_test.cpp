/*
 * Tests for AppendTransformedSamples, which takes a list of samples plus three parallel lists
 * (output signal, formula and input signals for each transformation) and returns the samples
 * together with one computed sample for each formula that gives a number. The Transformations
 * helper fills the three lists through chained Add calls, and Run fails the test when the result
 * is an error. The cases below fix several rules: which sample of a signal is read, how results
 * chain from one transformation to the next, how timestamps and active flags are derived, and when
 * a formula yields nothing.
 */
#include "managers/core/transformations/append_transformed_samples.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "resources/time_point.h"

namespace thraxel::core {
namespace {

using namespace std::chrono_literals;
using resources::Sample;
using resources::SignalID;
using resources::TimePoint;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1'700'000'000));

// Entry i of each vector describes transformation i, and Add grows all three together, so they
// always have the equal lengths that AppendTransformedSamples requires.
struct Transformations {
  std::vector<SignalID> signals;
  std::vector<std::string> formulas;
  std::vector<std::vector<SignalID>> inputs;

  Transformations& Add(SignalID sid, std::string formula, std::vector<SignalID> in) {
    signals.push_back(sid);
    formulas.push_back(std::move(formula));
    inputs.push_back(std::move(in));
    return *this;
  }
  // On an error it returns an empty vector, so the later comparisons fail cleanly instead of
  // dereferencing a failed result.
  std::vector<Sample> Run(const std::vector<Sample>& samples) const {
    auto out = AppendTransformedSamples(samples, signals, formulas, inputs);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? *out : std::vector<Sample>{};
  }
};

TEST(AppendTransformedSamples, WithoutTransformationsTheSamplesComeBackUnchanged) {
  // The input is not sorted and repeats signal 3, yet with no transformations it comes back
  // exactly as given, neither sorted nor deduplicated.
  const std::vector<Sample> samples = {{3, kT0, true, 1}, {1, kT0, true, 2}, {3, kT0 + 1ms, true, 3}};
  auto out = AppendTransformedSamples(samples, {}, {}, {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, samples);
}

TEST(AppendTransformedSamples, ListsOfDifferentLengthsAreRefused) {
  // Here the lengths are 1, 2 and 1. The second call shows that even an empty signal list paired
  // with one formula is refused.
  auto out = AppendTransformedSamples({}, {10}, {"a", "b"}, {{1}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "array parameters of different lengths");
  EXPECT_FALSE(AppendTransformedSamples({}, {}, {"a"}, {}).ok());
}

TEST(AppendTransformedSamples, ComputesFromTheLatestSampleOfEachSignalAndSortsBySignal) {
  const std::vector<Sample> samples = {
      {2, kT0, true, 1}, {1, kT0 + 5ms, true, 10}, {1, kT0 + 10ms, true, 3},  // the later sample of 1 wins
  };
  // Signal 1's latest sample is 3 at kT0+10ms and signal 2's is 1 at kT0. So 20 = 3*2+1 = 7,
  // stamped kT0+10ms (its latest input), and 15 = 1-1 = 0, stamped kT0. The output is ordered 1,
  // 2, 15, 20 even though 20 was added first.
  const auto out = Transformations().Add(20, "a * 2 + b", {1, 2}).Add(15, "a - 1", {2}).Run(samples);
  EXPECT_EQ(out, (std::vector<Sample>{
                     {1, kT0 + 10ms, true, 3}, {2, kT0, true, 1}, {15, kT0, true, 0}, {20, kT0 + 10ms, true, 7}}));
}

TEST(AppendTransformedSamples, LaterTransformationsUseEarlierResultsButNotTheOtherWayRound) {
  const std::vector<Sample> samples = {{1, kT0, true, 2}};
  // 11 = 2*10 = 20, and 12 reads that fresh result to give 21. 13 reads 14 before 14 has been
  // computed, so 13 gets a NaN and is dropped. 14 has no inputs, so its value is 5.
  const auto out = Transformations()
                       .Add(11, "a * 10", {1})
                       .Add(12, "a + 1", {11})     // 21
                       .Add(13, "a + b", {14, 1})  // 14 comes later: NaN
                       .Add(14, "5", {})
                       .Run(samples);
  // Four samples: input 1, then 11, 12 and 14, with 13 missing.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1], Sample(11, kT0, true, 20));
  EXPECT_EQ(out[2], Sample(12, kT0, true, 21));
  // No inputs: the zero time point.
  EXPECT_EQ(out[3], Sample(14, resources::kZeroTimePoint, true, 5));
}

TEST(AppendTransformedSamples, ActiveFlagsAreCombined) {
  // Signal 2 is inactive. Transformation 10 reads it and comes out inactive, while 11 reads only
  // the active signal 1 and stays active.
  const std::vector<Sample> samples = {{1, kT0, true, 1}, {2, kT0, false, 1}};
  const auto out = Transformations().Add(10, "a + b", {1, 2}).Add(11, "a", {1}).Run(samples);
  EXPECT_EQ(out[2], Sample(10, kT0, false, 2));
  EXPECT_EQ(out[3], Sample(11, kT0, true, 1));
}

TEST(AppendTransformedSamples, InputsMoreThanTwoSecondsApartGiveNoSample) {
  const std::vector<Sample> samples = {
      {1, kT0, true, 1}, {2, kT0 + 3s, true, 1}, {3, kT0 + 2s, true, 1}, {4, kT0 + 4s, true, 1}};
  // The gap is checked between neighbouring input times, not across the whole span. For 12 the
  // sorted times 0, 2 and 4 s give gaps of 2 and 2, so it is kept even though the span is 4 s.
  const auto out = Transformations()
                       .Add(10, "a + b", {1, 2})         // 3 s apart: skipped
                       .Add(11, "a + b", {1, 3})         // exactly 2 s: kept
                       .Add(12, "a + b + c", {1, 3, 4})  // gaps of 2 s: kept
                       .Add(13, "a + b", {2, 1})         // order does not matter
                       .Run(samples);
  std::vector<SignalID> produced;
  for (const auto& s : out) produced.push_back(s.SignalID());
  EXPECT_EQ(produced, (std::vector<SignalID>{1, 2, 3, 4, 11, 12}));
  // out[5] is transformation 12, stamped with its latest input time.
  EXPECT_EQ(out[5].Timestamp(), kT0 + 4s);
}

TEST(AppendTransformedSamples, AnInputWithoutSignalOnlyMattersWhenTheFormulaUsesIt) {
  const std::vector<Sample> samples = {{1, kT0, true, 4}};
  // Parameters a, b and c take the inputs by position, and input 0 stands for no signal. Of
  // transformations 10 to 15, only 10 yields a sample: 4 * 2 = 8.
  const auto out = Transformations()
                       .Add(10, "a * 2", {1, 0})   // b has no signal and is not used
                       .Add(11, "a + b", {1, 0})   // b is NaN: no sample
                       .Add(12, "a + b", {1, 99})  // 99 has no sample: likewise
                       .Add(13, "c", {1, 1})       // c beyond the inputs: fails
                       .Add(14, "a +", {1})        // does not compile
                       .Add(15, "a > 1", {1})      // not a number
                       .Run(samples);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], Sample(10, kT0, true, 8));
}

TEST(AppendTransformedSamples, ExtremeTimesDoNotOverflowTheGapCheck) {
  const std::vector<Sample> samples = {{1, resources::kEarliestTimePoint, true, 1},
                                       {2, TimePoint::max(), true, 1},
                                       {3, resources::kZeroTimePoint, true, 1}};
  // Transformation 10 pairs the earliest and the largest time points and is still judged too far
  // apart. For 11, the zero time point is left out of the gap check, and the result takes the
  // latest time.
  const auto out = Transformations().Add(10, "a + b", {1, 2}).Add(11, "a + b", {2, 3}).Run(samples);
  ASSERT_EQ(out.size(), 4u);  // 10 skipped; 11 kept, the zero time point left out of the check
  EXPECT_EQ(out[3], Sample(11, TimePoint::max(), true, 2));
}

}  // namespace
}  // namespace thraxel::core
