/*
 * Tests a group of mailboxes that share one wait. Each Mailbox holds a bounded number of items.
 * The ErrorStream hands errors only to a thread that is waiting with kListenForErrors.
 * MailboxSet::Await runs a picker over the held items until it returns a value, the deadline
 * passes or the set is closed. Deposits never block, except PutFor, which waits for room. Where a
 * second thread must act while the main thread sits inside Await, the tests sync on the listener
 * count where that count can be seen.
 */
#include "services/hardware/protocol/gen2/link/mailbox.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.h"
#include "support/log_capture.h"

namespace thraxel::gen2 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Per the first test, a holds one item and b holds two, so the second constructor argument acts as
// the capacity.
struct Boxes {
  MailboxSet set;
  ErrorStream errors{set};
  Mailbox<int> a{set, 1};
  Mailbox<int> b{set, 2};
};

// Waits for the first of a, b and an error.
std::optional<std::string> First(Boxes& boxes, Clock::duration timeout) {
  return boxes.set.Await(
      Clock::now() + timeout,
      [&](const MailboxSet::Held& held) -> std::optional<std::string> {
        // The checks run in this order, so when several items are held at once an error wins over
        // a, and a wins over b.
        if (auto e = boxes.errors.Take(held)) return "error " + e->Message();
        if (auto v = boxes.a.Take(held)) return "a " + std::to_string(*v);
        if (auto v = boxes.b.Take(held)) return "b " + std::to_string(*v);
        return std::nullopt;
      },
      MailboxSet::kListenForErrors);
}

void WaitForListeners(const ErrorStream& errors, std::size_t n) {
  // Polls until the waiter has registered; the exact check after it fails if a second listener has
  // appeared.
  thraxel::testing::Eventually([&] { return errors.Listeners() >= n; });
  ASSERT_EQ(errors.Listeners(), n);
}

TEST(MailboxTest, DepositsNeverWaitAndItemsStayUntilTaken) {
  Boxes boxes;
  EXPECT_TRUE(boxes.a.Offer(1));
  EXPECT_FALSE(boxes.a.Offer(2));  // full: dropped
  EXPECT_TRUE(boxes.b.Offer(3));
  EXPECT_TRUE(boxes.b.Offer(4));
  EXPECT_FALSE(boxes.b.Offer(5));
  // With a zero timeout Await acts as a poll: items come out in deposit order per box, a before b,
  // then nothing.
  EXPECT_EQ(First(boxes, 0ms), "a 1");
  EXPECT_EQ(First(boxes, 0ms), "b 3");
  EXPECT_EQ(First(boxes, 0ms), "b 4");
  EXPECT_EQ(First(boxes, 0ms), std::nullopt);
}

TEST(MailboxTest, AwaitTakesTheFirstArrivalOrTimesOut) {
  Boxes boxes;
  const auto start = Clock::now();
  EXPECT_EQ(First(boxes, 50ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 50ms);

  // Offers only once First is blocked as a listener, so the test covers a wake-up rather than an
  // item that was already there.
  std::jthread depositor([&] {
    WaitForListeners(boxes.errors, 1);
    boxes.b.Offer(7);
  });
  EXPECT_EQ(First(boxes, thraxel::testing::kHangLimit), "b 7");
}

TEST(MailboxTest, ErrorsReachOnlyAWaitingListener) {
  testing::LogCapture log;
  Boxes boxes;
  EXPECT_EQ(boxes.errors.Offer(Error("nobody")), ErrorStream::Offered::kNoListener);
  EXPECT_EQ(First(boxes, 0ms), std::nullopt);  // not buffered

  std::jthread reporter([&] {
    WaitForListeners(boxes.errors, 1);
    EXPECT_EQ(boxes.errors.Offer(Error("boom")), ErrorStream::Offered::kTaken);
  });
  EXPECT_EQ(First(boxes, thraxel::testing::kHangLimit), "error boom");
  reporter.join();

  // A wait that does not list errors is no listener.
  std::jthread other([&] {
    (void)boxes.set.Await(Clock::now() + 200ms, [&](const MailboxSet::Held& held) { return boxes.a.Take(held); });
  });
  // Gives the other thread time to enter its Await; there is no listener count to wait on, because
  // that wait does not listen for errors.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(boxes.errors.Offer(Error("again nobody")), ErrorStream::Offered::kNoListener);
  other.join();

  // After Close, an Offer reports kClosed rather than kNoListener.
  boxes.set.Close();
  EXPECT_EQ(boxes.errors.Offer(Error("closed")), ErrorStream::Offered::kClosed);
}

// An accepted error whose listener leaves with another outcome is logged as
// unheard rather than delivered to a later, unrelated wait.
TEST(MailboxTest, ErrorLeftByADepartingListenerIsLogged) {
  testing::LogCapture log;
  Boxes boxes;
  std::optional<std::string> outcome;
  std::jthread waiter([&] {
    outcome = boxes.set.Await(
        Clock::now() + 10s,
        [&](const MailboxSet::Held& held) -> std::optional<std::string> {
          // Takes a only: the error stays pending.
          if (auto v = boxes.a.Take(held)) return "a";
          return std::nullopt;
        },
        MailboxSet::kListenForErrors);
  });
  WaitForListeners(boxes.errors, 1);
  // kTaken only means a listener accepted the error; the picker never takes it, so it is logged
  // once the waiter leaves with a.
  EXPECT_EQ(boxes.errors.Offer(Error("left behind")), ErrorStream::Offered::kTaken);
  boxes.a.Offer(1);
  waiter.join();
  EXPECT_EQ(outcome, "a");
  EXPECT_EQ(log.Count("No error listener. Cannot send error: left behind"), 1u);
  EXPECT_EQ(First(boxes, 0ms), std::nullopt);
}

TEST(MailboxTest, PutForWaitsForRoomAndGivesUpOnCloseOrTimeout) {
  Boxes boxes;
  ASSERT_TRUE(boxes.a.Offer(1));
  const auto start = Clock::now();
  // a is already full, so PutFor waits out its whole 50 ms and reports false.
  EXPECT_FALSE(boxes.a.PutFor(2, 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);

  std::jthread taker([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(boxes.a.TryTake(), 1);
  });
  EXPECT_TRUE(boxes.a.PutFor(2, thraxel::testing::kHangLimit));
  taker.join();
  EXPECT_EQ(boxes.a.TryTake(), 2);

  ASSERT_TRUE(boxes.a.Offer(3));
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    boxes.set.Close();
  });
  const auto closeStart = Clock::now();
  // The timeout is four hang limits, so returning within one shows that Close, not the deadline,
  // ended the wait.
  EXPECT_FALSE(boxes.a.PutFor(4, 4 * thraxel::testing::kHangLimit));
  EXPECT_LT(Clock::now() - closeStart, thraxel::testing::kHangLimit);  // the close ended the wait
}

}  // namespace
}  // namespace thraxel::gen2
