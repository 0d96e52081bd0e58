/*
 * Tests the processor from NewAXPlusBSignalProcessor, which reads samples from an input signal and
 * writes a times the unfiltered value plus b to an output signal, keeping timestamp and active
 * flag and taking the output's signal ID. Tests read the output through their own listener with
 * ReadAtLeast. Stopping is checked after Close and after dropping the processor; WaitUntilDetached
 * then writes to the input until its listener count reaches zero, and samples written after that
 * must not reach the output.
 */
#include "services/signal/axb_processor.h"

#include <gtest/gtest.h>

#include <thread>

#include "services/signal/signal_impl.h"
#include "signal_fixtures.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace thraxel::signal {
namespace {

using namespace std::chrono_literals;
using resources::FilteredSample;
using resources::TimePoint;

using fixtures::kStart;

using fixtures::ReadAtLeast;

// Feeds `input` until the processor reading it has ended: its listener is
// closed and leaves the input at the next sample. Time-stamps go on from `from`.
bool WaitUntilDetached(SignalImpl& input, TimePoint from) {
  // kHangLimit bounds the wait, so a processor that never lets go fails the assertion instead of
  // hanging the test.
  auto deadline = std::chrono::steady_clock::now() + thraxel::testing::kHangLimit;
  for (int i = 1; input.ListenerCount() > 0; ++i) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Each write wakes the processor so it can notice it is closed; i starts at 1 so every
    // timestamp lies after `from`.
    input.Write(from + 1ms * i, true, 0);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::unique_ptr<filters::LowPassFilter> FilterAt(float hz) {
  auto filter = filters::NewLowPassFilter();
  EXPECT_TRUE(filter->SetCutoffFrequency(hz).ok());
  return filter;
}

TEST(AXBProcessorTest, WritesValueTimesAPlusBOfTheUnfilteredInput) {
  // The input has a 1 Hz low-pass filter, so after a jump the filtered and unfiltered values
  // differ, which shows which one the processor uses.
  auto input = std::make_shared<SignalImpl>(1, false, FilterAt(1));
  auto output = std::make_shared<SignalImpl>(2, false, nullptr);
  auto outListener = output->Listen();
  auto processor = NewAXPlusBSignalProcessor(input, output);

  input->Write(kStart, true, 10);  // identity at first
  auto first = ReadAtLeast(*outListener, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Value(), 10);

  processor->SetTerms(-2, 3);
  input->Write(kStart + 10ms, false, 1.5f);  // filtered input is about 10, unfiltered 1.5
  auto second = ReadAtLeast(*outListener, 1);
  ASSERT_EQ(second.size(), 1u);
  // With a = -2 and b = 3, the unfiltered 1.5 gives -3 + 3 = 0; the filtered value near 10 would
  // give about -17.
  EXPECT_EQ(second[0].Value(), 0);
  EXPECT_EQ(second[0].Timestamp(), kStart + 10ms);
  EXPECT_FALSE(second[0].Active());
  EXPECT_EQ(second[0].SignalID(), 2);
  processor->Close();
}

TEST(AXBProcessorTest, KeepsOrderAndTheFloatArithmetic) {
  auto input = std::make_shared<SignalImpl>(1, false, nullptr);
  auto output = std::make_shared<SignalImpl>(2, false, nullptr);
  auto outListener = output->Listen();
  auto processor = NewAXPlusBSignalProcessor(input, output);
  const float a = 0.1f, b = -7.3f;
  processor->SetTerms(a, b);
  for (int i = 0; i < 500; ++i) input->Write(kStart + 1ms * i, i % 2 == 0, 0.37f * i);
  auto all = ReadAtLeast(*outListener, 500);
  ASSERT_EQ(all.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    // The product is rounded to float before b is added, as two separate float operations, because
    // the check below needs exact equality.
    float expected = 0.37f * i * a;
    expected = expected + b;
    EXPECT_EQ(all[i].Value(), expected) << i;
    EXPECT_EQ(all[i].Timestamp(), kStart + 1ms * i);
    EXPECT_EQ(all[i].Active(), i % 2 == 0);
  }
}

TEST(AXBProcessorTest, StopsAfterClose) {
  auto input = std::make_shared<SignalImpl>(1, false, nullptr);
  auto output = std::make_shared<SignalImpl>(2, false, nullptr);
  auto outListener = output->Listen();
  auto processor = NewAXPlusBSignalProcessor(input, output);
  input->Write(kStart, true, 1);
  ASSERT_EQ(ReadAtLeast(*outListener, 1).size(), 1u);
  processor->Close();
  processor->Close();                 // a second Close is harmless
  std::this_thread::sleep_for(50ms);  // the last pass has run
  // Drains anything written before Close took effect, so only the later write is judged.
  outListener->Read();
  input->Write(kStart + 1ms, true, 2);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(outListener->Read().empty());
}

TEST(AXBProcessorTest, DestroyingTheProcessorStopsIt) {
  auto input = std::make_shared<SignalImpl>(1, false, nullptr);
  auto output = std::make_shared<SignalImpl>(2, false, nullptr);
  auto outListener = output->Listen();
  NewAXPlusBSignalProcessor(input, output).reset();
  // The input must lose its listener first, since a sample sent before that could still be
  // forwarded.
  ASSERT_TRUE(WaitUntilDetached(*input, kStart));
  outListener->Read();
  input->Write(kStart + 1h, true, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(outListener->Read().empty());
}

TEST(AXBProcessorTest, WriteOnlyInputGivesAnIdleProcessor) {
  testing::LogCapture log;
  // The second constructor argument makes signal 4 write only, so the processor cannot get a
  // listener and logs the message below.
  auto input = std::make_shared<SignalImpl>(4, true, nullptr);
  auto output = std::make_shared<SignalImpl>(2, false, nullptr);
  auto processor = NewAXPlusBSignalProcessor(input, output);
  EXPECT_TRUE(log.Contains("Cannot listen to signal 4 because it is write only."));
  input->Write(kStart, true, 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(output->Latest().has_value());
}

TEST(AXBProcessorTest, ManyProcessorsRunSideBySide) {
  constexpr int kCount = 50;
  std::vector<std::shared_ptr<SignalImpl>> inputs, outputs;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::shared_ptr<AXBProcessor>> processors;
  for (int i = 0; i < kCount; ++i) {
    inputs.push_back(std::make_shared<SignalImpl>(2 * i + 1, false, nullptr));
    outputs.push_back(std::make_shared<SignalImpl>(2 * i + 2, false, nullptr));
    listeners.push_back(outputs.back()->Listen());
    processors.push_back(NewAXPlusBSignalProcessor(inputs.back(), outputs.back()));
    // With b = i, the output for input value s is s + i, which tells each pair apart.
    processors.back()->SetTerms(1, static_cast<float>(i));
  }
  for (int s = 0; s < 20; ++s) {
    for (int i = 0; i < kCount; ++i) inputs[i]->Write(kStart + 1ms * s, true, static_cast<float>(s));
  }
  for (int i = 0; i < kCount; ++i) {
    auto all = ReadAtLeast(*listeners[i], 20);
    ASSERT_EQ(all.size(), 20u);
    for (int s = 0; s < 20; ++s) EXPECT_EQ(all[s].Value(), static_cast<float>(s + i));
  }
  // Half of them stop; the others go on.
  for (int i = 0; i < kCount; i += 2) processors[i]->Close();
  // Timestamps from kStart + 1s lie after the 20 samples written at 1 ms steps.
  for (int i = 0; i < kCount; i += 2) ASSERT_TRUE(WaitUntilDetached(*inputs[i], kStart + 1s));
  for (int i = 0; i < kCount; ++i) {
    // Drains earlier output so each listener holds only what the next write produces.
    listeners[i]->Read();
    inputs[i]->Write(kStart + 1h, true, 0);
  }
  for (int i = 1; i < kCount; i += 2) EXPECT_EQ(ReadAtLeast(*listeners[i], 1).size(), 1u);
  for (int i = 0; i < kCount; i += 2) EXPECT_TRUE(listeners[i]->Read().empty());
}

}  // namespace
}  // namespace thraxel::signal
