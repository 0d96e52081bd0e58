/*
 * Exercises Channel in its two modes: capacity 0 is a hand-over, where a send completes only when
 * a receiver takes the value, and a positive capacity is a FIFO buffer that blocks senders only
 * while full. The tests run sender and receiver threads against each other with short sleeps and
 * timed calls. They then check timeouts, Close, per-producer ordering under contention, and the
 * two hooks, Listen and OnReceiverWaiting, that let offers succeed without a blocked receiver.
 */
#include "resources/channel.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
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
  // The 50 ms pause gives the sender time to block; with no receiver yet, sent must still be
  // false, which shows Send on capacity 0 waits for a taker.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, HandOverTimesOutAndWithdrawsTheValue) {
  Channel<int> ch(0);
  auto start = Clock::now();
  // Nobody receives, so SendFor fails only after its full 100 ms; Size and TryReceive then show
  // the offered value was withdrawn rather than left queued.
  EXPECT_FALSE(ch.SendFor(1, 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, TrySendOnHandOverNeedsAWaitingReceiver) {
  Channel<int> ch(0);
  // With no receiver waiting, TrySend on a hand-over is refused at once instead of blocking.
  EXPECT_FALSE(ch.TrySend(1));
  std::thread receiver([&] { EXPECT_EQ(ch.ReceiveFor(thraxel::testing::kHangLimit), 2); });
  while (!ch.TrySend(2)) std::this_thread::yield();
  receiver.join();
}

TEST(ChannelTest, BufferedSendWaitsWhileFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  // Two values fill capacity 2, so TrySend fails and SendFor gives up after 50 ms; one Receive
  // frees a slot, the next SendFor succeeds, and values come out in the order 1, 2, 3.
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
  // After Close, sends fail but the value already buffered is still delivered; only once it is
  // drained does Receive report nullopt.
  EXPECT_FALSE(buffered.Send(2));
  EXPECT_EQ(buffered.Receive(), 1);
  EXPECT_EQ(buffered.Receive(), std::nullopt);

  Channel<int> handover(0);
  std::thread receiver([&] { EXPECT_EQ(handover.Receive(), std::nullopt); });
  std::thread sender([&] { EXPECT_FALSE(Channel<int>(0).SendFor(1, 10ms)); });
  std::this_thread::sleep_for(30ms);
  // Close must wake the receiver blocked on the empty hand-over, which then returns nullopt.
  handover.Close();
  receiver.join();
  sender.join();
}

TEST(ChannelTest, ManyProducersKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  // Runs once as a hand-over and once with a 16-slot buffer; values from different producers may
  // interleave, but each producer's own sequence must arrive in order.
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
      // next[p] is the index expected next from producer p; after {2,0} and {2,1}, next[2] is 2,
      // so receiving {2,3} before {2,2} fails.
      EXPECT_EQ(v->second, next[v->first]++);
    }
    for (auto& t : producers) t.join();
  }
}

// A listener stands in for a waiting receiver: offers on a hand-over are taken
// without waiting, each wakes the listener, and they keep their order; without
// the listener the hand-over is as before.
TEST(ChannelTest, ListenerTakesOffersWithoutAReceiverTask) {
  Channel<int> ch(0);
  std::atomic<int> wakes{0};
  ch.Listen([&] { wakes.fetch_add(1); });
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(ch.TrySend(i)) << i;
  // A zero timeout still succeeds because the listener backlog takes the value at once; ten
  // TrySends plus this one give 11 wakes.
  EXPECT_TRUE(ch.SendFor(10, std::chrono::milliseconds(0)));
  EXPECT_EQ(wakes.load(), 11);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(ch.TryReceive(), std::optional<int>(i));
  EXPECT_FALSE(ch.TryReceive().has_value());

  // A full backlog refuses further offers instead of growing.
  for (std::size_t i = 0; i < Channel<int>::kListenerBacklog; ++i) EXPECT_TRUE(ch.TrySend(1));
  // After kListenerBacklog accepted offers the backlog is full, so this offer is refused and does
  // not wake the listener.
  EXPECT_FALSE(ch.TrySend(2));
  while (ch.TryReceive()) {
  }

  ch.StopListening();
  EXPECT_FALSE(ch.TrySend(3)) << "nobody listens any more";
  // Only accepted offers wake the listener: 11 earlier plus one per backlog slot; the refused
  // offer of 2 and the offer after StopListening add nothing.
  EXPECT_EQ(wakes.load(), 11 + static_cast<int>(Channel<int>::kListenerBacklog));

  // Values waiting when a listener comes are announced at once.
  Channel<int> buffered(4);
  EXPECT_TRUE(buffered.TrySend(7));
  std::atomic<int> announced{0};
  buffered.Listen([&] { announced.fetch_add(1); });
  // Listen calls the listener once right away for the 7 already buffered; each later accepted send
  // adds one more call.
  EXPECT_EQ(announced.load(), 1);
  EXPECT_TRUE(buffered.TrySend(8));
  EXPECT_EQ(announced.load(), 2);
}

// A sender that offers with TrySend learns when to offer again: the hook runs
// each time a receiver starts waiting, and an offer made from it succeeds.
TEST(ChannelTest, ReceiverWaitingHookLetsAnOfferSucceed) {
  Channel<std::string> ch(0);
  EXPECT_FALSE(ch.TrySend("early"));
  std::atomic<int> waiting{0};
  ch.OnReceiverWaiting([&] { waiting.fetch_add(1); });
  std::jthread offerer([&] {
    while (waiting.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(ch.TrySend("late"));
  });
  EXPECT_EQ(ch.ReceiveFor(std::chrono::seconds(10)), std::optional<std::string>("late"));
  offerer.join();
  // Passing nullptr removes the hook, so the next wait adds no call and the count stays 1.
  ch.OnReceiverWaiting(nullptr);
  EXPECT_FALSE(ch.ReceiveFor(std::chrono::milliseconds(1)).has_value());
  EXPECT_EQ(waiting.load(), 1);
}

}  // namespace
}  // namespace thraxel
