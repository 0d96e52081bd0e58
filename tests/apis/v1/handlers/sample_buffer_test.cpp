// The bounded buffer of a WatchSamples stream.
#include "apis/v1/server/sample_buffer.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"

namespace thraxel::apis::v1 {
namespace {

resources::FilteredSampleGroup Group(int n) {
  return resources::NewFilteredSampleGroup(resources::TimePoint(std::chrono::seconds(n)), {});
}

int Number(const resources::FilteredSampleGroup& group) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(group.Timestamp().time_since_epoch()).count());
}

TEST(SampleBufferTest, HalvesBeforeGrowingPast51) {
  const struct {
    int added;
    std::size_t size;
    int first;
    std::size_t thinnings;
  } cases[] = {
      {50, 50, 1, 0}, {51, 51, 1, 0},  // the bound itself
      {52, 26, 2, 1},                  // 51 become 25 (2nd, 4th, ... 50th), then 52 is added
      {77, 51, 2, 1}, {78, 26, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.added);
    ::thraxel::testing::LogCapture log;
    SampleBuffer buffer;
    for (int i = 1; i <= c.added; ++i) buffer.Add(Group(i));
    const auto groups = buffer.TakeAll();
    ASSERT_EQ(groups.size(), c.size);
    EXPECT_EQ(Number(groups.front()), c.first);
    EXPECT_EQ(Number(groups.back()), c.added);  // the newest is never dropped
    for (std::size_t i = 1; i < groups.size(); ++i) EXPECT_LT(Number(groups[i - 1]), Number(groups[i]));
    EXPECT_EQ(log.Count("WatchSamples buffer got too big, discarding half"), c.thinnings);
    EXPECT_TRUE(buffer.TakeAll().empty());
  }
}

TEST(SampleBufferTest, TakingWhileAddingKeepsTheOrderAndTheNewest) {
  SampleBuffer buffer;
  constexpr int kGroups = 2000;
  std::vector<int> taken;
  std::thread producer([&] {
    for (int i = 1; i <= kGroups; ++i) buffer.Add(Group(i));
  });
  // Whether the buffer was thinned depends on the race, so only the order and
  // the arrival of the newest group are checked.
  while (taken.empty() || taken.back() != kGroups) {
    for (const auto& group : buffer.TakeAll()) taken.push_back(Number(group));
  }
  producer.join();
  for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_LT(taken[i - 1], taken[i]);
}

}  // namespace
}  // namespace thraxel::apis::v1
