/*
 * Drives a single SignalImpl directly, without a service: dropping of samples that are not newer,
 * enabling and disabling, range checks and fuses, the low-pass filter's output, the update-rate
 * count, write-only behaviour, closing, watching and concurrent use. Two helpers build the
 * signals, one unfiltered with ID 7 unless told otherwise, one with a low-pass filter at a given
 * cutoff and ID 3. Every filter expectation at 1 Hz with 10 ms steps follows one rule read off the
 * numbers: each new sample moves the filtered value about 0.0609 of the way from its previous
 * value to the raw one.
 */
#include "services/signal/signal_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "signal_fixtures.h"
#include "support/log_capture.h"

namespace thraxel::signal {
namespace {

using namespace std::chrono_literals;
using resources::FilteredSample;
using resources::TimePoint;

using fixtures::kStart;

// Passing no filter makes each sample's filtered value equal its raw value.
std::shared_ptr<SignalImpl> NewPlainSignal(bool writeOnly = false, resources::SignalID id = 7) {
  return std::make_shared<SignalImpl>(id, writeOnly, nullptr);
}

// A cutoff the filter rejects fails the test through EXPECT_TRUE but still returns a signal.
std::shared_ptr<SignalImpl> NewFilteredSignal(float cutoffHz) {
  auto filter = filters::NewLowPassFilter();
  EXPECT_TRUE(filter->SetCutoffFrequency(cutoffHz).ok());
  return std::make_shared<SignalImpl>(3, false, std::move(filter));
}

// Expects a sample to be kept only when its time is strictly after the latest one's, whatever its
// flag; dropped samples reach neither Latest nor the listener.
TEST(SignalTest, SamplesNotNewerThanTheLatestAreDropped) {
  auto signal = NewPlainSignal();
  auto listener = signal->Listen();
  ASSERT_NE(listener, nullptr);
  EXPECT_FALSE(signal->Latest().has_value());

  signal->Write(kStart + 10ms, true, 1);
  signal->Write(kStart + 10ms, true, 2);  // same time
  signal->Write(kStart + 5ms, false, 3);  // earlier
  signal->Write(kStart + 11ms, false, 4);

  ASSERT_TRUE(signal->Latest().has_value());
  EXPECT_EQ(signal->Latest()->Value(), 4);
  std::vector<FilteredSample> read = listener->Read();
  ASSERT_EQ(read.size(), 2u);
  // Each forwarded sample carries the raw sample with ID 7 and a filtered value equal to the raw
  // one.
  EXPECT_EQ(read[0], FilteredSample(resources::Sample(7, kStart + 10ms, true, 1), 1));
  EXPECT_EQ(read[1], FilteredSample(resources::Sample(7, kStart + 11ms, false, 4), 4));
  EXPECT_TRUE(listener->Read().empty());

  // The first sample after re-enabling is accepted whatever its time.
  signal->SetEnabled(false);
  // Disabling has already emptied Latest, so the ignored write leaves it empty.
  signal->Write(kStart + 1s, true, 9);  // ignored while disabled
  EXPECT_FALSE(signal->Latest().has_value());
  signal->SetEnabled(true);
  // kStart is earlier than every time written before, yet it is accepted as the first sample after
  // re-enabling.
  signal->Write(kStart, true, 5);
  EXPECT_EQ(signal->Latest()->Timestamp(), kStart);
  EXPECT_EQ(listener->Read().size(), 1u);
}

// One limit scenario: system limits, user limits with their in-force flags, the written value and
// whether it must trip the fuse.
struct RangeCase {
  const char* name;
  float systemMin, systemMax;
  float userMin, userMax;
  bool hasUserMin, hasUserMax;
  float value;
  bool trips;
};

// Makes gtest print the case name instead of the struct's bytes when a case fails.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class SignalRangeTest : public ::testing::TestWithParam<RangeCase> {};

// Sets the limits, then the flags, writes one sample, and expects a fuse exactly when trips is
// set, carrying the sample and the limit values in force at the trip.
TEST_P(SignalRangeTest, FuseFollowsTheLimits) {
  const RangeCase& c = GetParam();
  auto signal = NewPlainSignal();
  signal->SetSystemLimits(c.systemMin, c.systemMax);
  signal->SetUserMin(c.userMin);
  signal->SetUserMax(c.userMax);
  signal->SetHasUserMin(c.hasUserMin);
  signal->SetHasUserMax(c.hasUserMax);
  signal->Write(kStart, true, c.value);
  std::optional<Fuse> fuse = signal->ReadAndClearFuse();
  ASSERT_EQ(fuse.has_value(), c.trips);
  if (fuse) {
    EXPECT_EQ(fuse->Sample().Value(), c.value);
    EXPECT_EQ(fuse->Sample().SignalID(), 7);
    EXPECT_EQ(fuse->SystemMin(), c.systemMin);
    EXPECT_EQ(fuse->SystemMax(), c.systemMax);
    EXPECT_EQ(fuse->UserMin(), c.userMin);
    EXPECT_EQ(fuse->UserMax(), c.userMax);
  }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Together the cases give the rule: a value trips at or above a maximum or below a minimum of any
// limit in force, system limits (0, 0) mean none, user limits count only when flagged, NaN never
// trips and either infinity does; with system (-10, 10), 10 trips and -10 does not. The lambda
// names each instance after its case, so names must stay unique and valid.
INSTANTIATE_TEST_SUITE_P(Limits, SignalRangeTest,
                         ::testing::Values(
                             // System limits: the maximum itself is outside, the minimum inside.
                             RangeCase{"SystemMaxTrips", -10, 10, 0, 0, false, false, 10, true},
                             RangeCase{"SystemMinIsInside", -10, 10, 0, 0, false, false, -10, false},
                             RangeCase{"JustBelowSystemMax", -10, 10, 0, 0, false, false, 9.999f, false},
                             RangeCase{"BelowSystemMin", -10, 10, 0, 0, false, false, -10.001f, true},
                             RangeCase{"FarAboveSystemMax", -10, 10, 0, 0, false, false, 1e9f, true},
                             // (0, 0) means no system limits.
                             RangeCase{"NoSystemLimits", 0, 0, 0, 0, false, false, 1e9f, false},
                             RangeCase{"NoSystemLimitsNegative", 0, 0, 0, 0, false, false, -1e9f, false},
                             // One end at zero is still a limit.
                             RangeCase{"SystemMaxZeroTripsAtZero", -5, 0, 0, 0, false, false, 0, true},
                             RangeCase{"SystemMaxZeroTripsAbove", -5, 0, 0, 0, false, false, 3, true},
                             RangeCase{"SystemMaxZeroBelowIsInside", -5, 0, 0, 0, false, false, -0.5f, false},
                             // User limits count only when flagged.
                             RangeCase{"UserMaxNotInForce", 0, 0, 0, 5, false, false, 5, false},
                             RangeCase{"UserMaxInForce", 0, 0, 0, 5, false, true, 5, true},
                             RangeCase{"UserMaxInForceBelow", 0, 0, 0, 5, false, true, 4.99f, false},
                             RangeCase{"UserMinNotInForce", 0, 0, 2, 0, false, false, -100, false},
                             RangeCase{"UserMinInForce", 0, 0, 2, 0, true, false, 1.99f, true},
                             RangeCase{"UserMinItselfIsInside", 0, 0, 2, 0, true, false, 2, false},
                             RangeCase{"UserMaxFlagLeavesMinAlone", 0, 0, 2, 5, false, true, -100, false},
                             RangeCase{"UserInsideSystemOutside", -10, 10, -20, 20, true, true, 15, true},
                             RangeCase{"SystemInsideUserOutside", -10, 10, -1, 1, true, true, 5, true},
                             // NaN is never out of range; infinities are.
                             RangeCase{"NaNNeverTrips", -10, 10, -1, 1, true, true, kNaN, false},
                             RangeCase{"InfinityTrips", -10, 10, 0, 0, false, false, kInf, true},
                             RangeCase{"MinusInfinityTrips", -10, 10, 0, 0, false, false, -kInf, true}),
                         [](const ::testing::TestParamInfo<RangeCase>& p) { return std::string(p.param.name); });

// Expects a user limit switched on to be checked only against later samples, not against the
// stored latest one.
TEST(SignalTest, UserLimitApplyFromTheNextSample) {
  auto signal = NewPlainSignal();
  signal->SetUserMax(5);
  signal->Write(kStart, true, 5);
  EXPECT_FALSE(signal->ReadAndClearFuse().has_value());
  signal->SetHasUserMax(true);
  EXPECT_FALSE(signal->ReadAndClearFuse().has_value());  // the latest sample is not re-checked
  signal->Write(kStart + 1ms, true, 5);
  EXPECT_TRUE(signal->ReadAndClearFuse().has_value());
}

// Expects the fuse to keep the first out-of-range sample and the limits in force then until read:
// 11 against max 10 is kept although 30 then exceeds the widened max 20.
TEST(SignalTest, FuseHoldsTheFirstSampleOutOfRangeUntilRead) {
  auto signal = NewPlainSignal();
  signal->SetSystemLimits(-10, 10);
  signal->Write(kStart, true, 11);
  signal->SetSystemLimits(-20, 20);
  signal->Write(kStart + 1ms, true, 30);
  auto fuse = signal->ReadAndClearFuse();
  ASSERT_TRUE(fuse.has_value());
  EXPECT_EQ(fuse->Sample().Value(), 11);
  EXPECT_EQ(fuse->Sample().Timestamp(), kStart);
  EXPECT_EQ(fuse->SystemMax(), 10);
  EXPECT_FALSE(signal->ReadAndClearFuse().has_value());

  // After the read, 0 in range sets no fuse, while -25 below the new min -20 sets a fresh one.
  signal->Write(kStart + 2ms, true, 0);
  EXPECT_FALSE(signal->ReadAndClearFuse().has_value());
  signal->Write(kStart + 3ms, true, -25);
  fuse = signal->ReadAndClearFuse();
  ASSERT_TRUE(fuse.has_value());
  EXPECT_EQ(fuse->Sample().Value(), -25);
  EXPECT_EQ(fuse->SystemMin(), -20);
}

// Expects disabling to clear both the latest sample and a pending fuse and to ignore writes while
// disabled, with checking resumed once re-enabled.
TEST(SignalTest, DisablingClearsFuseAndLatest) {
  auto signal = NewPlainSignal();
  signal->SetSystemLimits(-1, 1);
  signal->Write(kStart, true, 2);
  signal->SetEnabled(false);
  EXPECT_FALSE(signal->Enabled());
  EXPECT_FALSE(signal->Latest().has_value());
  EXPECT_FALSE(signal->ReadAndClearFuse().has_value());
  signal->Write(kStart + 1ms, true, 2);  // ignored
  EXPECT_FALSE(signal->ReadAndClearFuse().has_value());
  signal->SetEnabled(true);
  signal->Write(kStart + 2ms, true, 2);
  EXPECT_TRUE(signal->ReadAndClearFuse().has_value());
}

// Expects the range check to use the filtered value: 0 then 100 gives 6.09, inside 10, and another
// 100 gives 6.09 + 0.0609 * 93.91 ≈ 11.81, which trips while the raw value stays 100.
TEST(SignalTest, FilteredSignalChecksTheFilteredValue) {
  auto signal = NewFilteredSignal(1);
  signal->SetSystemLimits(-10, 10);
  auto listener = signal->Listen();
  signal->Write(kStart, true, 0);
  signal->Write(kStart + 10ms, true, 100);  // a spike: filtered about 6.09
  EXPECT_FALSE(signal->ReadAndClearFuse().has_value());
  ASSERT_TRUE(signal->Latest().has_value());
  EXPECT_EQ(signal->Latest()->Value(), 100);
  EXPECT_NEAR(signal->Latest()->FilteredValue(), 6.09, 0.01);

  signal->Write(kStart + 20ms, true, 100);  // filtered about 11.8: trips
  auto fuse = signal->ReadAndClearFuse();
  ASSERT_TRUE(fuse.has_value());
  EXPECT_EQ(fuse->Sample().Value(), 100);
  EXPECT_NEAR(fuse->FilteredSample().FilteredValue(), 11.81, 0.01);

  std::vector<FilteredSample> read = listener->Read();
  ASSERT_EQ(read.size(), 3u);
  // The listener gets all three samples, the spike with its filtered 6.09.
  EXPECT_NEAR(read[1].FilteredValue(), 6.09, 0.01);
}

// The first sample passes through at 0; then three 1s give 0.0609, 0.0609 + 0.0609 * 0.9391 ≈
// 0.1181 and 0.1181 + 0.0609 * 0.8819 ≈ 0.1717.
TEST(SignalTest, FilterOutputsAtOneHertzAndTenMillisecondSteps) {
  auto signal = NewFilteredSignal(1);
  auto listener = signal->Listen();
  signal->Write(kStart, true, 0);
  for (int i = 1; i <= 3; ++i) signal->Write(kStart + 10ms * i, true, 1);
  std::vector<FilteredSample> read = listener->Read();
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].FilteredValue(), 0);
  EXPECT_NEAR(read[1].FilteredValue(), 0.0609, 1e-4);
  EXPECT_NEAR(read[2].FilteredValue(), 0.1181, 1e-4);
  EXPECT_NEAR(read[3].FilteredValue(), 0.1717, 1e-4);
}

// Expects a first sample after re-enabling that is older than the filter's last one to restart the
// filter at its raw value 4, so the next sample of 5 gives 4 + 0.0609 * 1.
TEST(SignalTest, ClockGoingBackAfterReenablingRestartsTheFilter) {
  auto signal = NewFilteredSignal(1);
  signal->Write(kStart + 1s, true, 0);
  signal->SetEnabled(false);
  signal->SetEnabled(true);
  signal->Write(kStart, true, 4);  // before the filter's last sample
  ASSERT_TRUE(signal->Latest().has_value());
  EXPECT_EQ(signal->Latest()->FilteredValue(), 4);
  signal->Write(kStart + 10ms, true, 5);
  EXPECT_NEAR(signal->Latest()->FilteredValue(), 4.0609, 1e-4);
}

// Expects disabling and re-enabling alone to keep the filter state: 0 then 1 still gives 0.0609,
// not a restart at 1.
TEST(SignalTest, FilterStateSurvivesDisabling) {
  auto signal = NewFilteredSignal(1);
  signal->Write(kStart, true, 0);
  signal->SetEnabled(false);
  signal->SetEnabled(true);
  signal->Write(kStart + 10ms, true, 1);
  EXPECT_NEAR(signal->Latest()->FilteredValue(), 0.0609, 1e-4);
}

// Since NaN never trips, a filter stuck at NaN would never trip again; 198 later samples of 50
// must carry the filtered value past the max 10.
TEST(SignalTest, NaNDoesNotDisableTheFuseOfAFilteredSignal) {
  auto signal = NewFilteredSignal(1);
  signal->SetSystemLimits(-10, 10);
  signal->Write(kStart, true, 0);
  signal->Write(kStart + 10ms, true, kNaN);
  EXPECT_FALSE(signal->ReadAndClearFuse().has_value());
  for (int i = 2; i < 200; ++i) signal->Write(kStart + 10ms * i, true, 50);
  EXPECT_TRUE(signal->ReadAndClearFuse().has_value());
}

// Expects UpdateRate to divide the samples since its last call by the sample time they spanned,
// counting the gap back to the sample before them, and to give 0 for a window without samples.
TEST(SignalTest, UpdateRateIsSamplesOverTheSampleTimeTheySpanned) {
  auto signal = NewPlainSignal();
  signal->UpdateRate();
  EXPECT_EQ(signal->UpdateRateHz(), 0);

  // A fresh signal: 1000 samples span 999 gaps of 1 ms.
  for (int i = 0; i < 1000; ++i) signal->Write(kStart + 1ms * i, true, 0);
  signal->UpdateRate();
  EXPECT_EQ(signal->UpdateRateHz(), 1001);

  // Steady state: each sample brings its own gap.
  for (int i = 1000; i < 2000; ++i) signal->Write(kStart + 1ms * i, true, 0);
  signal->UpdateRate();
  EXPECT_EQ(signal->UpdateRateHz(), 1000);

  // Irregular spacing: 3 samples whose gaps (40, 10, 10 ms) span 60 ms.
  signal->Write(kStart + 2039ms, true, 0);
  signal->Write(kStart + 2049ms, true, 0);
  signal->Write(kStart + 2059ms, true, 0);
  signal->UpdateRate();
  EXPECT_EQ(signal->UpdateRateHz(), 50);  // 3 / 0.06 s

  // A window without samples gives 0.
  signal->UpdateRate();
  EXPECT_EQ(signal->UpdateRateHz(), 0);
}

// Expects Run to start a task that updates the rate about once a second: the first non-zero value
// must be 100 / 0.99 s ≈ 101 and appear no sooner than 900 ms after the writes began.
TEST(SignalTest, UpdateRateTaskRunsEverySecond) {
  auto signal = NewPlainSignal();
  signal->Run();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) signal->Write(kStart + 10ms * i, true, 0);
  while (signal->UpdateRateHz() == 0 && std::chrono::steady_clock::now() - start < 3s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(signal->UpdateRateHz(), 101);  // fresh signal: 100 samples over 99 gaps of 10 ms
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  signal->Close();
}

// Expects a write-only signal to refuse listeners with one log line and keep no latest sample and
// no rate, yet still drop samples that are not newer and check the rest against its limits.
TEST(SignalTest, WriteOnlySignalOnlyRangeChecks) {
  testing::LogCapture log;
  auto signal = NewPlainSignal(/*writeOnly=*/true, 12);
  EXPECT_EQ(signal->Listen(), nullptr);
  EXPECT_EQ(log.Count("Cannot listen to signal 12 because it is write only."), 1u);
  signal->SetSystemLimits(-1, 1);
  // Accepted though Latest stays empty, this sample sets the time that later writes must exceed.
  signal->Write(kStart, true, 0.5f);
  EXPECT_FALSE(signal->Latest().has_value());
  signal->Write(kStart, true, 5);  // not newer: dropped even here
  EXPECT_FALSE(signal->ReadAndClearFuse().has_value());
  signal->Write(kStart + 1ms, true, 5);
  auto fuse = signal->ReadAndClearFuse();
  ASSERT_TRUE(fuse.has_value());
  EXPECT_EQ(fuse->Sample().Value(), 5);
  EXPECT_FALSE(signal->Latest().has_value());
  // No update rate either.
  signal->Run();
  signal->UpdateRate();
  EXPECT_EQ(signal->UpdateRateHz(), 0);
}

// Expects a write-only signal to drop a filter passed to it.
TEST(SignalTest, WriteOnlySignalHasNoFilter) {
  auto filter = filters::NewLowPassFilter();
  ASSERT_TRUE(filter->SetCutoffFrequency(1).ok());
  SignalImpl signal(1, true, std::move(filter));
  EXPECT_EQ(signal.Filter(), nullptr);
}

// Expects Close to set the Closed event and ignore later writes, and a second Close to leave the
// signal closed.
TEST(SignalTest, CloseIgnoresLaterWritesAndIsIdempotent) {
  auto signal = NewPlainSignal();
  auto listener = signal->Listen();
  signal->Write(kStart, true, 1);
  EXPECT_FALSE(signal->Closed().IsSet());
  signal->Close();
  EXPECT_TRUE(signal->IsClosed());
  EXPECT_TRUE(signal->Closed().IsSet());
  signal->Write(kStart + 1ms, true, 2);
  EXPECT_EQ(signal->Latest()->Value(), 1);
  EXPECT_EQ(listener->Read().size(), 1u);
  signal->Close();
  EXPECT_TRUE(signal->IsClosed());
}

// Expects a watcher to be woken by a limit change and by Close but not by samples; the consumer
// thread counts how often Next returns.
TEST(SignalTest, LimitChangesAndCloseNotifyButSamplesDoNot) {
  auto signal = NewPlainSignal();
  auto watcher = signal->Watch(0, "test");
  watcher->Next();  // a new watcher starts dirty
  std::atomic<int> returns{0};
  std::jthread consumer([&] {
    while (!signal->IsClosed()) {
      watcher->Next();
      ++returns;
    }
  });
  for (int i = 0; i < 100; ++i) signal->Write(kStart + 1ms * i, true, 0);
  std::this_thread::sleep_for(50ms);
  // 100 samples and 50 ms brought no return.
  EXPECT_EQ(returns.load(), 0);
  signal->SetUserMax(3);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (returns.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_GE(returns.load(), 1);
  // The consumer is blocked in Next again, so the join completes only if Close wakes it.
  signal->Close();
  consumer.join();
  watcher->Close();
}

// Runs two writers, a reader and a setter at once on a filtered signal and expects the listener to
// see strictly increasing timestamps.
TEST(SignalTest, ConcurrentWritersReadersAndSetters) {
  auto signal = NewFilteredSignal(5);
  signal->SetSystemLimits(-100, 100);
  auto listener = signal->Listen();
  std::atomic<int64_t> clock{0};
  std::atomic<bool> done{false};
  std::vector<FilteredSample> all;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&] {
        // The shared counter gives each write a unique microsecond time, but the two writers may
        // write out of counter order, so some samples are dropped as not newer; values up to 249
        // also trip the system max 100.
        for (int i = 0; i < 20000; ++i) signal->Write(kStart + std::chrono::microseconds(++clock), true, i % 250);
      });
    }
    threads.emplace_back([&] {
      while (!done) {
        auto batch = listener->Read();
        all.insert(all.end(), batch.begin(), batch.end());
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; !done; ++i) {
        signal->SetUserMax(static_cast<float>(i % 300));
        signal->SetHasUserMax(i % 2 == 0);
        (void)signal->ReadAndClearFuse();
        (void)signal->Latest();
        signal->UpdateRate();
        std::this_thread::yield();
      }
    });
    // Only the writers finish on their own; done stops the reader and setter, which the jthreads
    // join at the end of the block.
    threads[0].join();
    threads[1].join();
    done = true;
  }
  // Picks up samples forwarded after the reader's last read.
  auto rest = listener->Read();
  all.insert(all.end(), rest.begin(), rest.end());
  ASSERT_FALSE(all.empty());
  // Strictly increasing times show that no sample dropped as older was forwarded and none was
  // repeated.
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].Timestamp(), all[i].Timestamp());
}

}  // namespace
}  // namespace thraxel::signal
