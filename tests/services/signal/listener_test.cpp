/*
 * Tests ListenerBuffer, which queues filtered samples written by a signal until the handle from
 * MakeHandle, or the buffer itself, reads them all at once, oldest first. A buffer holds a fixed
 * number of samples; further writes are dropped and counted, and Monitor logs and resets the
 * count. Closing or dropping the handle closes the buffer, after which writes return false, and
 * SignalImpl lets closed listeners go.
 */
#include "services/signal/listener_buffer.h"

#include <gtest/gtest.h>

#include <thread>

#include "services/signal/signal_impl.h"
#include "signal_fixtures.h"
#include "support/log_capture.h"

namespace thraxel::signal {
namespace {

using namespace std::chrono_literals;
using resources::FilteredSample;
using resources::TimePoint;

using fixtures::kStart;

// Sample i has signal 1, timestamp i ms after kStart and value i both raw and filtered, so
// equality shows which sample came back.
FilteredSample SampleAt(int i) { return FilteredSample(resources::Sample(1, kStart + 1ms * i, true, i), i); }

TEST(ListenerTest, ReadTakesEverythingOldestFirst) {
  auto buffer = ListenerBuffer::New();
  auto listener = buffer->MakeHandle();
  EXPECT_TRUE(listener->Read().empty());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(buffer->Write(SampleAt(i)));
  std::vector<FilteredSample> read = listener->Read();
  ASSERT_EQ(read.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read[i], SampleAt(i));
  EXPECT_TRUE(listener->Read().empty());
  ASSERT_TRUE(buffer->WriteBatch(std::vector<FilteredSample>{SampleAt(5), SampleAt(6)}));
  read = listener->Read();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1], SampleAt(6));
}

TEST(ListenerTest, CloseDiscardsAndIgnoresLaterSamples) {
  auto buffer = ListenerBuffer::New();
  auto listener = buffer->MakeHandle();
  ASSERT_TRUE(buffer->Write(SampleAt(0)));
  listener->Close();
  EXPECT_TRUE(buffer->IsClosed());
  EXPECT_FALSE(buffer->Write(SampleAt(1)));
  EXPECT_FALSE(buffer->WriteBatch(std::vector<FilteredSample>{SampleAt(2)}));
  EXPECT_TRUE(listener->Read().empty());
}

TEST(ListenerTest, DroppingTheHandleClosesTheBuffer) {
  auto buffer = ListenerBuffer::New();
  buffer->MakeHandle().reset();
  EXPECT_TRUE(buffer->IsClosed());
}

TEST(ListenerTest, FullBufferDropsCountsAndReports) {
  testing::LogCapture log;
  // Capacity 3: samples 0, 1 and 2 fit, 3 and 4 are dropped and so is the batch of 5 and 6, four
  // in all.
  auto buffer = std::make_shared<ListenerBuffer>(3);
  for (int i = 0; i < 5; ++i) buffer->Write(SampleAt(i));
  buffer->WriteBatch(std::vector<FilteredSample>{SampleAt(5), SampleAt(6)});
  buffer->Monitor();
  EXPECT_EQ(log.Count("4 signal listener samples dropped due to buffer full"), 1u);
  // The count restarts after each report; nothing dropped, nothing said.
  buffer->Monitor();
  EXPECT_EQ(log.Count("signal listener samples dropped"), 1u);
  std::vector<FilteredSample> read = buffer->Read();
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2], SampleAt(2));  // the oldest are kept
  buffer->Write(SampleAt(7));
  EXPECT_EQ(buffer->Read().size(), 1u);
}

TEST(ListenerTest, SignalListenerFillsAtTwoHundredThousandAndTheMonitorReports) {
  testing::LogCapture log;
  SignalImpl signal(1, false, nullptr);
  auto listener = signal.Listen();
  // 200'005 writes to a buffer of 200'000 drop the last 5; the signal's own monitor logs them, so
  // the test waits for the message.
  for (int i = 0; i < 200005; ++i) signal.Write(kStart + 1us * i, true, 0);
  EXPECT_TRUE(log.WaitFor("5 signal listener samples dropped due to buffer full"));
  EXPECT_EQ(listener->Read().size(), 200000u);
  // One second after kStart lies past the last sample at 200'004 µs, and the drained buffer
  // accepts it.
  signal.Write(kStart + 1s, true, 0);
  EXPECT_EQ(listener->Read().size(), 1u);
}

TEST(ListenerTest, ClosedListenersLeaveTheSignal) {
  SignalImpl signal(1, false, nullptr);
  std::weak_ptr<ListenerBuffer> weak;
  {
    auto buffer = signal.AddListener();
    weak = buffer;
    buffer->Close();
  }
  signal.Write(kStart, true, 0);
  // The monitor runs at most once more, then nothing holds the buffer.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The buffer must be freed within three seconds, showing the signal drops its reference to a
  // closed listener.
  EXPECT_TRUE(weak.expired());
}

TEST(ListenerTest, ReadIntoReusesTheReadersVector) {
  auto buffer = ListenerBuffer::New();
  std::vector<FilteredSample> batch = {SampleAt(100)};
  buffer->Write(SampleAt(0));
  // ReadInto replaces the vector's content instead of appending, so SampleAt(100) is gone.
  buffer->ReadInto(batch);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0], SampleAt(0));
  // With nothing buffered, the vector is cleared.
  buffer->ReadInto(batch);
  EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace thraxel::signal
