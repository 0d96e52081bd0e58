/*
 * Checks the resampler, which turns an irregular sample stream into points on a fixed time grid of
 * a given step anchored at a start time. Each input sample is pushed in turn, and any grid points
 * it completes are appended to an output vector. A table of cases covers linear interpolation
 * against step-after holding, grid points before the first or after the last sample, a zero step
 * and gaps. Separate tests check interpolation precision on large nanosecond counts and that an
 * unknown algorithm aborts.
 */
#include "services/recording/resampler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_times.h"

namespace thraxel::recording {
namespace {

using namespace std::chrono_literals;
using resources::Sample;
using resources::TimePoint;

using testing::kStart;

// A sample `ms` milliseconds after the start.
Sample At(double ms, float value, bool active = true, resources::SignalID signal = 4) {
  // Milliseconds become nanoseconds through a double, e.g. At(15, 30) is kStart + 15,000,000 ns;
  // the default is signal 4 and active.
  return Sample(signal, kStart + std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6)), active, value);
}

std::vector<Sample> Resample(resources::ResampleAlgorithmType algorithm, std::chrono::nanoseconds step, TimePoint start,
                             const std::vector<Sample>& input) {
  // Nothing is flushed after the last push, so grid points past the last sample never appear.
  Resampler resampler(algorithm, step, start);
  std::vector<Sample> out;
  for (const Sample& sample : input) resampler.Push(sample, out);
  return out;
}

TEST(ResamplerTest, GridPointsTakeSamplesInterpolationsOrHeldValues) {
  constexpr auto kLinear = resources::ResampleAlgorithmLinearInterpolation;
  constexpr auto kStep = resources::ResampleAlgorithmStepAfter;
  struct Case {
    std::string name;
    resources::ResampleAlgorithmType algorithm;
    std::chrono::nanoseconds step;
    TimePoint start;
    std::vector<Sample> input;
    std::vector<Sample> expected;
  };
  // First case traced: 10 ms lies between (0, 0) and (15, 30), giving 30 × 10/15 = 20, and 40 ms
  // lies between (30, 60) and (45, 90), giving 80. The inactive 45 ms sample is not itself a grid
  // point, so it is never emitted.
  const std::vector<Case> cases = {
      {"15 ms samples on a 10 ms grid are interpolated; grid points on samples take them",
       kLinear,
       10ms,
       kStart,
       {At(0, 0), At(15, 30), At(30, 60), At(45, 90, false)},
       {At(0, 0), At(10, 20), At(20, 40), At(30, 60), At(40, 80)}},
      {"the interpolated point carries the earlier sample's flag",
       kLinear,
       10ms,
       kStart,
       {At(0, 10, false), At(20, 30)},
       {At(0, 10, false), At(10, 20, false), At(20, 30)}},
      {"step-after holds the earlier value and flag",
       kStep,
       10ms,
       kStart,
       {At(0, 1), At(15, 5, false), At(30, 9)},
       {At(0, 1), At(10, 1), At(20, 5, false), At(30, 9)}},
      {"grid points before the first sample give nothing",
       kLinear,
       10ms,
       kStart,
       {At(25, 5), At(35, 15), At(40, 20)},
       {At(30, 10), At(40, 20)}},
      {"a first sample on a grid point far from the start is taken",
       kLinear,
       10ms,
       kStart - 1000s,
       {At(20, 5), At(30, 7)},
       {At(20, 5), At(30, 7)}},
      {"samples before the start only anchor the interpolation",
       kLinear,
       10ms,
       kStart + 10ms,
       {At(0, 0), At(5, 1), At(25, 5)},
       {At(10, 2), At(20, 4)}},
      {"no point after the last sample", kStep, 10ms, kStart, {At(0, 1), At(9, 2)}, {At(0, 1)}},
      {"a step of 0 passes every sample", kLinear, 0ns, kStart, {At(3, 1), At(4, 2)}, {At(3, 1), At(4, 2)}},
      {"a gap gives every grid point in it",
       kLinear,
       10ms,
       kStart,
       {At(0, 0), At(40, 40)},
       {At(0, 0), At(10, 10), At(20, 20), At(30, 30), At(40, 40)}},
  };
  // Each case name is printed on failure to identify the row.
  for (const Case& c : cases) {
    EXPECT_EQ(Resample(c.algorithm, c.step, c.start, c.input), c.expected) << c.name;
  }
}

TEST(ResamplerTest, InterpolationComputesTheRatioInDoublePrecision) {
  // Times far from the epoch: the ratio of two nanosecond counts of ~1e18
  // must not lose the 1 ns difference.
  const Sample p(1, kStart, true, 0);
  const Sample s(1, kStart + 3ns, true, 3);
  // Values go from 0 at kStart to 3 at kStart + 3 ns, so 1 ns in gives 0 + 3 × 1/3 = 1, exactly.
  EXPECT_EQ(Resampler::Interpolate(p, s, kStart + 1ns), 1.0F);
  EXPECT_EQ(Resampler::Interpolate(p, s, kStart + 2ns), 2.0F);
}

TEST(ResamplerDeathTest, AnUnknownAlgorithmIsAProgrammingError) {
  // The threadsafe style re-executes the test binary for the death check, which gtest needs when
  // threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Constructing with this algorithm must abort with a message containing "unimplemented
  // algorithm".
  EXPECT_DEATH(Resampler(resources::ResampleAlgorithmScarify, 10ms, kStart), "unimplemented algorithm");
}

}  // namespace
}  // namespace thraxel::recording
