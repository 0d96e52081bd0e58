/*
 * Tests the low-pass filter against the recurrence out = (1 - alpha) * previous + alpha * sample,
 * where alpha comes from the cutoff and from the gap since the last accepted sample, so each step
 * uses its own factor. FilterAt builds a filter through NewLowPassFilter and sets its cutoff. The
 * cases cover seeding by the first sample, refusal of samples that are not strictly later, cutoff
 * changes and Reset, non-finite values, in-place filtering of a block, and concurrent calls.
 */
#include "resources/filters/low_pass_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace thraxel::filters {
namespace {

using namespace std::chrono_literals;
using resources::TimePoint;

// A fixed base time, so sample timestamps are the same on every run.
const TimePoint kStart = TimePoint(std::chrono::seconds(1700000000));

std::unique_ptr<LowPassFilter> FilterAt(float hz) {
  auto filter = NewLowPassFilter();
  EXPECT_TRUE(filter->SetCutoffFrequency(hz).ok());
  return filter;
}

TEST(LowPassFilterTest, StepAtOneHertzWithTenMillisecondSteps) {
  auto filter = FilterAt(1);
  // The first sample seeds the output.
  ASSERT_EQ(filter->ProcessSample(kStart, 0).value(), 0);
  const double c = std::cos(2 * M_PI * 0.01);
  // With f = 1 Hz and dt = 0.01 s, c = cos(2π·0.01) ≈ 0.99803, so (c - 1) + sqrt((c - 1)(c - 3)) ≈
  // -0.00197 + 0.06282 ≈ 0.0609.
  const float alpha = static_cast<float>((c - 1) + std::sqrt(c * c - 4 * c + 3));
  EXPECT_NEAR(alpha, 0.0609, 5e-5);

  // A step from 0 to 1 gives 0.0609, then 0.9391·0.0609 + 0.0609 ≈ 0.1181, then 0.9391·0.1181 +
  // 0.0609 ≈ 0.1717.
  std::vector<float> expected = {0.0609f, 0.1181f, 0.1717f};
  float previous = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto out = filter->ProcessSample(kStart + 10ms * (i + 1), 1);
    ASSERT_TRUE(out.ok());
    EXPECT_NEAR(*out, expected[i], 1e-4) << "output " << i;
    // Exactly the float32 recurrence.
    EXPECT_EQ(*out, (1.0f - alpha) * previous + alpha * 1.0f);
    previous = *out;
  }
}

TEST(LowPassFilterTest, IrregularStepsUseTheFactorOfEachStep) {
  auto filter = FilterAt(2);
  ASSERT_TRUE(filter->ProcessSample(kStart, 10).ok());
  float last = 10;
  TimePoint t = kStart;
  for (auto step : {3ms, 25ms, 1ms, 250ms, 3ms}) {
    t += step;
    const double dt = std::chrono::duration<double>(step).count();
    // Same formula at 2 Hz, with dt taken from each gap, so a 250 ms step gets a much larger alpha
    // than a 1 ms step.
    const double c = std::cos(2.0 * 2 * M_PI * dt);
    const float alpha = static_cast<float>((c - 1) + std::sqrt(c * c - 4 * c + 3));
    const float expected = (1.0f - alpha) * last + alpha * -4.0f;
    auto out = filter->ProcessSample(t, -4);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, expected);
    last = expected;
  }
}

TEST(LowPassFilterTest, ZeroCutoffPassesValuesButKeepsTimeOrder) {
  auto filter = NewLowPassFilter();  // cutoff 0 until set
  EXPECT_EQ(filter->ProcessSample(kStart, 3.5f).value(), 3.5f);
  EXPECT_EQ(filter->ProcessSample(kStart + 1ns, -7.25f).value(), -7.25f);
  // A timestamp equal to the previous one is refused just like an earlier one; the accepted time
  // stays at 1 ns, so 2 ns is still accepted afterwards.
  auto same = filter->ProcessSample(kStart + 1ns, 1);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().Message(), "filter samples must be given in incrementing timestamp order");
  EXPECT_FALSE(filter->ProcessSample(kStart, 1).ok());
  EXPECT_EQ(filter->ProcessSample(kStart + 2ns, 8).value(), 8);
}

TEST(LowPassFilterTest, RefusedSampleChangesNothing) {
  auto filter = FilterAt(1);
  ASSERT_TRUE(filter->ProcessSample(kStart, 0).ok());
  const float first = filter->ProcessSample(kStart + 10ms, 1).value();
  EXPECT_FALSE(filter->ProcessSample(kStart + 5ms, 100).ok());
  // Continues as if the refused sample never came: same step, same factor.
  const float second = filter->ProcessSample(kStart + 20ms, 1).value();
  // The step is measured from 10 ms, not from the refused 5 ms, so alpha is again ≈0.0609 and the
  // output is 0.9391·0.0609 + 0.0609 ≈ 0.1181.
  EXPECT_NEAR(second, 0.1181f, 1e-4);
  EXPECT_GT(second, first);
}

TEST(LowPassFilterTest, CutoffChangesKeepTheState) {
  auto filter = FilterAt(1);
  ASSERT_TRUE(filter->ProcessSample(kStart, 0).ok());
  ASSERT_TRUE(filter->ProcessSample(kStart + 10ms, 1).ok());
  ASSERT_TRUE(filter->SetCutoffFrequency(0).ok());
  // With cutoff 0 the value passes unchanged and becomes the stored output.
  EXPECT_EQ(filter->ProcessSample(kStart + 20ms, 5).value(), 5);
  ASSERT_TRUE(filter->SetCutoffFrequency(1).ok());
  // Filtering resumes from the last output (5), not from scratch.
  const float out = filter->ProcessSample(kStart + 30ms, 5).value();
  // Stored output and input are both 5, so (1 - alpha)·5 + alpha·5 yields 5.
  EXPECT_EQ(out, 5);
}

TEST(LowPassFilterTest, InvalidCutoffsAreRefusedAndChangeNothing) {
  auto filter = FilterAt(1);
  for (float bad : {-1.0f, -0.001f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto status = filter->SetCutoffFrequency(bad);
    ASSERT_FALSE(status.ok()) << bad;
    // NaN and infinity get the same message as negative values, and the 1 Hz cutoff stays in
    // force, as the 0.0609 step below shows.
    EXPECT_EQ(status.Message(), "cannot set a negative value on the LPF");
  }
  ASSERT_TRUE(filter->ProcessSample(kStart, 0).ok());
  EXPECT_NEAR(filter->ProcessSample(kStart + 10ms, 1).value(), 0.0609, 5e-5);
}

TEST(LowPassFilterTest, NonFiniteValuesPassWithoutPoisoningTheState) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto filter = FilterAt(1);
  EXPECT_TRUE(std::isnan(filter->ProcessSample(kStart, nan).value()));
  // A NaN first sample does not seed the output.
  EXPECT_EQ(filter->ProcessSample(kStart + 10ms, 0).value(), 0);
  EXPECT_TRUE(std::isnan(filter->ProcessSample(kStart + 20ms, nan).value()));
  // Non-finite inputs come back unchanged instead of being filtered.
  EXPECT_EQ(filter->ProcessSample(kStart + 30ms, inf).value(), inf);
  EXPECT_EQ(filter->ProcessSample(kStart + 40ms, -inf).value(), -inf);
  // Time still advances with a non-finite sample.
  EXPECT_FALSE(filter->ProcessSample(kStart + 40ms, 1).ok());
  // The output continues from the last finite one (0).
  const float out = filter->ProcessSample(kStart + 50ms, 1).value();
  // An output strictly between 0 and 1 shows it was filtered from 0 and carries no NaN or
  // infinity.
  EXPECT_GT(out, 0);
  EXPECT_LT(out, 1);
}

TEST(LowPassFilterTest, ResetStartsAfreshAtAnyTime) {
  auto filter = FilterAt(1);
  ASSERT_TRUE(filter->ProcessSample(kStart + 1s, 0).ok());
  filter->Reset();
  // After Reset an earlier time than before is accepted and 7 seeds the output; the next step
  // gives 7 + 0.0609·(8 - 7) ≈ 7.0609.
  EXPECT_EQ(filter->ProcessSample(kStart, 7).value(), 7);
  EXPECT_NEAR(filter->ProcessSample(kStart + 10ms, 8).value(), 7.0609, 1e-4);
}

TEST(LowPassFilterTest, ABlockFilteredInPlaceEqualsSampleBySampleAndStopsAtDisorder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<resources::Sample> block;
  const float values[] = {3, 7, nan, -2, 11, 5};
  const std::chrono::microseconds steps[] = {0us, 1000us, 1700us, 300us, 9000us, 0us};  // the last goes back
  TimePoint time = kStart;
  for (std::size_t i = 0; i < 6; ++i) {
    time += steps[i];
    // The sixth sample lands 1 µs before the fifth, so block filtering must stop there.
    if (i == 5) time -= 1us;
    // Signal 4, an alternating active flag and the raw value; the sample at index 2 is NaN.
    block.emplace_back(4, time, i % 2 == 0, values[i]);
  }
  auto one = FilterAt(5);
  std::vector<float> expected;
  // Reference outputs come from a second filter fed the first five samples one at a time.
  for (std::size_t i = 0; i < 5; ++i) expected.push_back(one->ProcessSample(block[i].Timestamp(), values[i]).value());

  auto filter = FilterAt(5);
  const std::vector<resources::Sample> original = block;
  // ProcessSamples reports the order error, drops the refused sample, and leaves the five earlier
  // ones with filtered values but unchanged ID, time and active flag.
  EXPECT_EQ(filter->ProcessSamples(block).Message(), kTimestampOrderMessage);
  ASSERT_EQ(block.size(), 5U);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(block[i].SignalID(), 4);
    EXPECT_EQ(block[i].Timestamp(), original[i].Timestamp());
    EXPECT_EQ(block[i].Active(), original[i].Active());
    // NaN never compares equal, so NaN outputs are checked with isnan.
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(block[i].Value()));
    } else {
      EXPECT_EQ(block[i].Value(), expected[i]) << i;
    }
  }
  // The refused sample changed nothing: both filters go on alike.
  EXPECT_EQ(filter->ProcessSample(kStart + 1s, 1).value(), one->ProcessSample(kStart + 1s, 1).value());
}

TEST(LowPassFilterTest, ConcurrentUseIsSafe) {
  auto filter = FilterAt(1);
  std::atomic<int64_t> next{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        (void)filter->ProcessSample(kStart + std::chrono::microseconds(next++), 1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) (void)filter->SetCutoffFrequency(static_cast<float>(i % 10));
  });
  // Clearing the vector of jthreads joins them all before the final check.
  threads.clear();
  // 1 s lies after every timestamp used above, so this sample is accepted.
  auto out = filter->ProcessSample(kStart + 1s, 1);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(std::isfinite(*out));
}

}  // namespace
}  // namespace thraxel::filters
