#include "resources/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace thraxel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChannelTest, HandOverCompletesOnlyWhenTaken) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, HandOverTimesOutAndWithdrawsTheValue) {
  Channel<int> ch(0);
  auto start = Clock::now();
  EXPECT_FALSE(ch.SendFor(1, 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, TrySendOnHandOverNeedsAWaitingReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  std::thread receiver([&] { EXPECT_EQ(ch.ReceiveFor(2s), 2); });
  while (!ch.TrySend(2)) std::this_thread::yield();
  receiver.join();
}

TEST(ChannelTest, BufferedSendWaitsWhileFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_FALSE(ch.SendFor(3, 50ms));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_TRUE(ch.SendFor(3, 50ms));
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
}

TEST(ChannelTest, ReceiveTimesOut) {
  Channel<int> ch(4);
  auto start = Clock::now();
  EXPECT_EQ(ch.ReceiveFor(80ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 80ms);
}

TEST(ChannelTest, CloseWakesEveryoneAndDrainsBufferedValues) {
  Channel<int> buffered(4);
  ASSERT_TRUE(buffered.Send(1));
  buffered.Close();
  EXPECT_FALSE(buffered.Send(2));
  EXPECT_EQ(buffered.Receive(), 1);
  EXPECT_EQ(buffered.Receive(), std::nullopt);

  Channel<int> handover(0);
  std::thread receiver([&] { EXPECT_EQ(handover.Receive(), std::nullopt); });
  std::thread sender([&] { EXPECT_FALSE(Channel<int>(0).SendFor(1, 10ms)); });
  std::this_thread::sleep_for(30ms);
  handover.Close();
  receiver.join();
  sender.join();
}

TEST(ChannelTest, ManyProducersKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  for (size_t capacity : {size_t{0}, size_t{16}}) {
    Channel<std::pair<int, int>> ch(capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send({p, i}));
      });
    }
    std::vector<int> next(kProducers, 0);
    for (int n = 0; n < kProducers * kEach; ++n) {
      auto v = ch.Receive();
      ASSERT_TRUE(v);
      EXPECT_EQ(v->second, next[v->first]++);
    }
    for (auto& t : producers) t.join();
  }
}

}  // namespace
}  // namespace thraxel
