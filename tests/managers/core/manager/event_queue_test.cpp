#include "managers/core/manager/event_queue.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace thraxel::core::testing {
namespace {

TEST(EventQueueTest, APendingValueIsQueuedOnceAndTakenWhole) {
  EventQueue queue;
  auto board = std::make_shared<fakes::CoreBoard>(std::make_shared<fakes::HardwareBoard>("COM1"), true);
  queue.BoardChanged(board);
  queue.BoardChanged(board);
  queue.RecorderChanged();
  std::optional<EventQueue::Batch> batch = queue.Wait();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->boards.size(), 1u);
  EXPECT_TRUE(batch->recorderChanged);
  EXPECT_FALSE(batch->clearActionSequence);
}

// A clear request remembers how many sequences had started, so that the
// manager can leave alone a sequence started after the request.
TEST(EventQueueTest, AClearRequestCarriesTheSequencesStartedBeforeIt) {
  EventQueue queue;
  queue.SequenceStarted();
  queue.ClearActionSequenceRequested();
  queue.SequenceStarted();
  std::optional<EventQueue::Batch> batch = queue.Wait();
  ASSERT_TRUE(batch.has_value());
  EXPECT_TRUE(batch->clearActionSequence);
  EXPECT_EQ(batch->clearRequestedAtSequence, 1u);
  EXPECT_EQ(queue.SequencesStarted(), 2u);
}

// A board still waiting in the queue when the manager stops holds its
// collaborators, which hold the queue: closing must let it go.
TEST(EventQueueTest, ClosingDropsWhatIsPending) {
  auto queue = std::make_shared<EventQueue>();
  auto board = std::make_shared<fakes::CoreBoard>(std::make_shared<fakes::HardwareBoard>("COM1"), true);
  queue->BoardChanged(board);
  EXPECT_EQ(board.use_count(), 2);
  queue->Close();
  EXPECT_EQ(board.use_count(), 1);
  EXPECT_FALSE(queue->Wait().has_value());
  queue->BoardChanged(board);  // nothing is queued once closed
  EXPECT_EQ(board.use_count(), 1);
}

}  // namespace
}  // namespace thraxel::core::testing
