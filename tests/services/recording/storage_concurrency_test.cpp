/*
 * Tests the change stream a Storage offers to a listener and the use of one Storage from several
 * threads at once. Each test makes a fresh storage through MakeStorage, takes the stream from
 * Changes() and pulls items with ReceiveFor under a time limit, counting saves by the items that
 * arrive. The drop test watches the log through LogCapture for the line the storage writes when an
 * offered change goes unclaimed. The last test runs two continuous writers, a manual writer, a
 * viewer and a listener against one storage, then checks totals once the writers have joined and
 * the segment is closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "services/recording/storage.h"
#include "services/recording/storage_change_notifier.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "test_folder.h"

namespace thraxel::recording {
namespace {

using namespace std::chrono_literals;
using resources::Sample;
using resources::TimePoint;
using testing::TestFolder;
using thraxel::testing::kHangLimit;

// Fixed base time plus an offset in microseconds, so all writers place samples on one absolute
// scale; Us(5) is 5 us after Us(0).
TimePoint Us(int64_t us) { return TimePoint(std::chrono::seconds(1'714'564'800)) + std::chrono::microseconds(us); }

std::shared_ptr<Storage> MakeStorage(const TestFolder& folder) {
  auto storage = NewStorage(folder.Path("test"));
  EXPECT_TRUE(storage.ok()) << storage.Message();
  return *storage;
}

TEST(StorageChangeTest, EverySaveIsHandedToTheListener) {
  TestFolder folder;
  auto storage = MakeStorage(folder);
  // Taken after creation, yet the descriptor's first save is still received below, so a change
  // waits for a listener that arrives later.
  auto changes = storage->Changes();
  ASSERT_TRUE(changes->ReceiveFor(thraxel::testing::kHangLimit).has_value());  // the save of the new descriptor

  ASSERT_TRUE(storage->SetTitle("a").ok());
  ASSERT_TRUE(storage->WriteManualSamples(Us(0), {Sample(1, Us(0), true, 1)}).ok());
  ASSERT_TRUE(storage->WriteContinuousSamples({Sample(1, Us(1), true, 1)}).ok());  // saves nothing
  ASSERT_TRUE(storage->NextContinuousSegment().ok());
  // Three saves are expected here: the title, the manual samples and the segment close.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(changes->ReceiveFor(thraxel::testing::kHangLimit).has_value()) << i;
  // A short 50 ms wait is enough to show no fourth change follows.
  EXPECT_FALSE(changes->ReceiveFor(50ms).has_value());
}

TEST(StorageChangeTest, AChangeNobodyTakesIsDroppedAfterASecond) {
  thraxel::testing::LogCapture log;
  TestFolder folder;
  auto storage = MakeStorage(folder);
  // The exact log line for a change nobody took, prefixed by the storage's path.
  const std::string line = storage->Path() + ": dropped storage change update";
  // Taken before the save so the elapsed time below measures how long a change is held.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(storage->SetTitle("nobody listens").ok());
  // The save never waits for a listener: had it waited out the second, its own
  // change would already be reported dropped (the descriptor's may be).
  EXPECT_LE(log.Count(line), 1U);

  // The descriptor's first save and the title's: both dropped.
  EXPECT_TRUE(log.WaitFor(line, kHangLimit, 2));
  // 900 ms rather than a full second leaves room for timer slack between the two clock reads.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);

  // A listener arriving within the second still gets the change.
  ASSERT_TRUE(storage->SetTitle("late").ok());
  // 200 ms is well within the second, so the change offered before any listener existed must still
  // be waiting.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(storage->Changes()->ReceiveFor(thraxel::testing::kHangLimit).has_value());
  // Still two drops: the late title was taken, so no third one is logged.
  EXPECT_EQ(log.Count(line), 2U);
}

TEST(StorageChangeTest, DestroyingTheStorageEndsTheListenersStream) {
  TestFolder folder;
  auto storage = MakeStorage(folder);
  auto changes = storage->Changes();
  storage.reset();  // a change is still being offered
  std::optional<StorageChange> change;
  // Drains what was offered before destruction; the loop ends on a timeout or once the stream
  // reports closed.
  do {
    change = changes->ReceiveFor(thraxel::testing::kHangLimit);
  } while (change.has_value() && !changes->Closed());
  // Checked again so a timeout with the stream still open fails the test.
  EXPECT_TRUE(changes->Closed());
}

TEST(StorageConcurrencyTest, WritersAndReadersShareAStorage) {
  TestFolder folder;
  auto storage = MakeStorage(folder);
  std::atomic<bool> done{false};
  // Keeps taking changes while the writers save; the 10 ms limit lets it re-check done promptly.
  std::jthread listener([&, changes = storage->Changes()] {
    while (!done) changes->ReceiveFor(10ms);
  });
  // Reads segments, title and end time while the writers change them.
  std::jthread viewer([&] {
    while (!done) {
      if (auto segment = storage->Segment()) (void)segment->SamplesCount();
      (void)storage->ContinuousSegments();
      (void)storage->Title();
      (void)storage->EndTime();
    }
  });

  constexpr int kBatches = 200;
  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Sample> batch;
        for (int i = 0; i < 10; ++i) {
          const int n = b * 10 + i;
          // Writer 0 uses signals 0 to 4 and writer 1 signals 10 to 14; signal 2 gets n = 2, 7,
          // 12, 17 and so on.
          batch.emplace_back(10 * w + i % 5, Us(n), true, static_cast<float>(n));
        }
        // Each writer owns its signals; samples of one signal are 5 us apart.
        EXPECT_TRUE(storage->WriteContinuousSamples(batch).ok());
      }
    });
  }
  // Manual samples on signal 99 interleave with the continuous writes.
  std::jthread manual([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(storage->WriteManualSamples(Us(i), {Sample(99, Us(i), true, 0)}).ok());
  });
  // Destroying the jthreads joins them, so every continuous write is done before the segment is
  // closed.
  writers.clear();
  manual.join();
  ASSERT_TRUE(storage->NextContinuousSegment().ok());
  done = true;

  EXPECT_EQ(storage->ManualSamplesCount(), 20);
  ASSERT_EQ(storage->ContinuousSegments().size(), 1U);
  // 2 writers x 200 batches x 10 samples = 4000.
  EXPECT_EQ(storage->ContinuousSegments()[0]->SamplesCount(), 2U * kBatches * 10);
}

}  // namespace
}  // namespace thraxel::recording
