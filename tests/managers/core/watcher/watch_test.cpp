#include "managers/core/watcher/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "resources/one_shot_event.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace thraxel::watcher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using thraxel::testing::kHangLimit;

constexpr char kBlocked[] = "Listener blocked. Alias: ";
constexpr char kClosed[] = "Listener closed, not sending update";
constexpr char kSubmitDropped[] = "Listener should not be blocked.";
constexpr char kInitialTimeout[] = "Timeout while sending initial values to new listener. Skipped remaining values.";

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Reads a listener on a thread of its own, promptly, until it has `count` values
// or nothing came for the hang limit.
class Reader {
 public:
  Reader(std::shared_ptr<Listener<int>> listener, std::size_t count)
      : thread_([this, listener = std::move(listener), count] {
          while (true) {
            std::optional<int> value = listener->Stream().ReceiveFor(kHangLimit);
            if (!value) break;
            std::lock_guard guard(mutex_);
            values_.push_back(*value);
            times_.push_back(Clock::now());
            if (values_.size() == count) break;
          }
          done_.Set();
        }) {}

  bool Finished(Clock::duration timeout) { return done_.WaitFor(timeout); }
  std::vector<int> Values() {
    std::lock_guard guard(mutex_);
    return values_;
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard guard(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> values_;
  std::vector<Clock::time_point> times_;
  OneShotEvent done_;
  std::jthread thread_;
};

std::vector<int> Range(int from, int to) {
  std::vector<int> values;
  for (int v = from; v <= to; ++v) values.push_back(v);
  return values;
}

std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(WatchTest, PromptConsumersGetInitialValuesThenEverySubmittedValueInOrder) {
  testing::LogCapture log;
  auto watch = NewWatch<int>();
  watch->Submit(-1);  // nobody listens yet: lost
  auto withInitial = watch->NewListener({1, 2, 3}, "with-initial");
  auto empty = watch->NewListener({}, "empty");
  Reader a(withInitial, 23);
  Reader b(empty, 20);
  for (int v = 10; v < 30; ++v) watch->Submit(v);
  ASSERT_TRUE(a.Finished(kHangLimit));
  ASSERT_TRUE(b.Finished(kHangLimit));
  EXPECT_EQ(a.Values(), Concat({1, 2, 3}, Range(10, 29)));
  EXPECT_EQ(b.Values(), Range(10, 29));  // the first submitted value comes first
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  withInitial->Close();
  empty->Close();
}

struct Item {
  int n;
};

TEST(WatchTest, ValuesAreReferencesToTheSubmittedObjects) {
  auto watch = NewWatch<std::shared_ptr<const Item>>();
  auto first = std::make_shared<const Item>(Item{1});
  auto second = std::make_shared<const Item>(Item{2});
  auto listener = watch->NewListener({first}, "refs");
  std::shared_ptr<const Item> got;
  std::jthread reader([&] {
    auto initial = listener->Stream().ReceiveFor(kHangLimit);
    EXPECT_EQ(initial.value_or(nullptr), first);
    got = listener->Stream().ReceiveFor(kHangLimit).value_or(nullptr);
  });
  watch->Submit(second);
  reader.join();
  EXPECT_EQ(got, second);
}

TEST(WatchTest, BlockedConsumerSkipsTheValueAndOthersGetItLate) {
  testing::LogCapture log;
  auto watch = NewWatch<int>();
  auto stuck = watch->NewListener({}, "stuck");
  auto prompt = watch->NewListener({}, "prompt");
  Reader promptReader(prompt, 2);

  Clock::time_point start = Clock::now();
  watch->Submit(1);
  // Had Submit waited for the listeners, the stuck one's full second would be
  // over and logged by now.
  EXPECT_EQ(log.Count(std::string(kBlocked) + "stuck"), 0u) << "Submit waited for the listeners";
  ASSERT_TRUE(log.WaitFor(std::string(kBlocked) + "stuck"));
  EXPECT_GE(Clock::now() - start, 1s);

  Reader stuckReader(stuck, 1);  // reads again from now on
  watch->Submit(2);
  ASSERT_TRUE(promptReader.Finished(kHangLimit));
  ASSERT_TRUE(stuckReader.Finished(kHangLimit));
  EXPECT_EQ(promptReader.Values(), (std::vector<int>{1, 2}));
  EXPECT_GE(promptReader.Times()[0] - start, 1s);          // late: after the stuck one's whole second
  EXPECT_EQ(stuckReader.Values(), (std::vector<int>{2}));  // 1 was skipped for it
  EXPECT_EQ(log.Count(kBlocked), 1u);
  EXPECT_EQ(log.Count(kSubmitDropped), 0u);
  stuck->Close();
  prompt->Close();
}

TEST(WatchTest, SubmitGivesUpAfterOneSecondWhenTheWatchIsBusy) {
  testing::LogCapture log;
  auto watch = NewWatch<int>();
  auto s1 = watch->NewListener({}, "s1");
  auto s2 = watch->NewListener({}, "s2");
  watch->Submit(1);  // taken at once; its delivery then waits up to 1 s per listener
  Clock::time_point start = Clock::now();
  watch->Submit(2);
  // It waited its second, then gave up (the watch was still busy: 1 goes on to
  // s2 for another second) and said so.
  EXPECT_GE(Clock::now() - start, 950ms);
  EXPECT_EQ(log.Count(kSubmitDropped), 1u);

  // 1 was offered to s1 for 1 s, and is now offered to s2; closing ends that
  // hand-over at once, before s2's own second is over.
  ASSERT_TRUE(log.WaitFor(std::string(kBlocked) + "s1"));
  s1->Close();
  s2->Close();
  ASSERT_TRUE(log.WaitFor(kClosed));
  EXPECT_EQ(log.Count(kBlocked), 1u);

  auto fresh = watch->NewListener({}, "fresh");
  Reader reader(fresh, 1);
  watch->Submit(3);
  ASSERT_TRUE(reader.Finished(kHangLimit));
  EXPECT_EQ(reader.Values(), (std::vector<int>{3}));  // 2 is lost for everyone
  // The closed listeners held nothing up: nobody was reported blocked since.
  EXPECT_EQ(log.Count(kBlocked), 1u);
  EXPECT_EQ(log.Count(kSubmitDropped), 1u);
  fresh->Close();
}

TEST(WatchTest, UnreadInitialValuesTimeOutOnceAndLiveValuesFollow) {
  testing::LogCapture log;
  auto watch = NewWatch<int>();
  Clock::time_point start = Clock::now();
  auto unread = watch->NewListener({1, 2, 3, 4, 5}, "unread");
  auto partial = watch->NewListener({1, 2, 3, 4, 5}, "partial");
  EXPECT_EQ(partial->Stream().ReceiveFor(1s), 1);
  EXPECT_EQ(partial->Stream().ReceiveFor(1s), 2);

  ASSERT_TRUE(log.WaitFor(kInitialTimeout, kHangLimit, 2));
  EXPECT_GE(Clock::now() - start, 1s);
  Reader unreadReader(unread, 1);
  Reader partialReader(partial, 1);
  watch->Submit(9);
  ASSERT_TRUE(unreadReader.Finished(kHangLimit));
  ASSERT_TRUE(partialReader.Finished(kHangLimit));
  EXPECT_EQ(unreadReader.Values(), (std::vector<int>{9}));
  EXPECT_EQ(partialReader.Values(), (std::vector<int>{9}));
  EXPECT_EQ(log.Count(kInitialTimeout), 2u);
  EXPECT_EQ(log.Count(kBlocked), 0u);
  unread->Close();
  partial->Close();
}

TEST(WatchTest, LiveValuesWaitForTheInitialValues) {
  testing::LogCapture log;
  auto watch = NewWatch<int>();
  auto listener = watch->NewListener({1, 2, 3}, "ordered");
  Clock::time_point start = Clock::now();
  watch->Submit(4);  // taken by the watch, held back until the initial values are done
  // Had Submit waited for the listener, the unread initial values would have
  // timed out by now.
  EXPECT_EQ(log.Count(kInitialTimeout), 0u) << "Submit waited for the listener";

  // The consumer takes the initial values late but within their 1 s, then
  // pauses: the live value's own 1 s only starts once the initial ones are done.
  std::this_thread::sleep_until(start + 600ms);
  for (int expected : {1, 2, 3}) EXPECT_EQ(listener->Stream().ReceiveFor(100ms), expected);
  std::this_thread::sleep_until(start + 1200ms);
  EXPECT_EQ(listener->Stream().ReceiveFor(1s), 4);
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  listener->Close();
}

TEST(WatchTest, ClosedOrDroppedListenerLeavesTheWatch) {
  testing::LogCapture log;
  auto watch = NewWatch<int>();
  auto closed = watch->NewListener({}, "closed");
  auto dropped = watch->NewListener({}, "dropped");
  auto other = watch->NewListener({}, "other");
  Reader reader(other, 2);
  closed->Close();
  closed->Close();  // no effect
  dropped.reset();
  EXPECT_EQ(closed->Stream().ReceiveFor(100ms), std::nullopt);

  watch->Submit(1);
  watch->Submit(2);
  ASSERT_TRUE(reader.Finished(kHangLimit));
  EXPECT_EQ(reader.Values(), (std::vector<int>{1, 2}));
  // A closed or dropped listener that still held up the others would have been
  // reported blocked or closed, and the second Submit would have given up.
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  other->Close();
}

TEST(WatchTest, CloseEndsADeliveryInProgress) {
  testing::LogCapture log;
  auto watch = NewWatch<int>();
  auto stuck = watch->NewListener({}, "stuck");
  auto prompt = watch->NewListener({}, "prompt");
  Reader reader(prompt, 1);
  watch->Submit(1);
  std::this_thread::sleep_for(200ms);  // the watch is now offering 1 to `stuck`
  stuck->Close();
  ASSERT_TRUE(reader.Finished(kHangLimit));
  // The close, not the end of the hand-over time, let 1 go on to `prompt`.
  EXPECT_EQ(log.Count(kClosed), 1u);
  EXPECT_EQ(log.Count(kBlocked), 0u);
  prompt->Close();
}

TEST(WatchTest, ClosedWatchDropsValuesAndEndsStreams) {
  testing::LogCapture log;
  auto watch = NewWatch<int>();
  auto before = watch->NewListener({}, "before");
  watch->Close();
  watch->Close();
  Clock::time_point start = Clock::now();
  watch->Submit(1);  // dropped at once: a Submit that waited would give up and say so
  EXPECT_EQ(before->Stream().ReceiveFor(kHangLimit), std::nullopt);
  EXPECT_LT(Clock::now() - start, kHangLimit) << "the stream did not end with the watch";

  auto after = watch->NewListener({7}, "after");
  EXPECT_EQ(after->Stream().ReceiveFor(1s), 7);
  EXPECT_EQ(after->Stream().ReceiveFor(1s), std::nullopt);
  after->Close();
  after->Close();
  before->Close();
  EXPECT_EQ(log.Count(kSubmitDropped), 0u);
  EXPECT_EQ(log.Count(kInitialTimeout), 0u);
}

TEST(WatchTest, NoThreadPerListenerOrValue) {
  {  // starts the process-wide helpers (scheduler, lock supervisor)
    auto warmUp = NewWatch<int>();
    warmUp->NewListener({1}, "warm-up")->Stream().ReceiveFor(1s);
  }
  const std::size_t idle = ThreadCount();
  auto watch = NewWatch<int>();
  EXPECT_EQ(ThreadCount(), idle + 1);  // the distribution thread
  std::vector<std::shared_ptr<Listener<int>>> listeners;
  for (int i = 0; i < 20; ++i) listeners.push_back(watch->NewListener({1, 2, 3}, "many"));
  EXPECT_EQ(ThreadCount(), idle + 1);
  for (auto& l : listeners) l->Close();
  listeners.clear();

  auto listener = watch->NewListener({}, "one");
  Reader reader(listener, 50);
  for (int v = 0; v < 50; ++v) {
    watch->Submit(v);
    EXPECT_LE(ThreadCount(), idle + 2);  // the reader ends after the last value
  }
  ASSERT_TRUE(reader.Finished(kHangLimit));
  EXPECT_EQ(reader.Values(), Range(0, 49));
  listener->Close();
}

TEST(WatchTest, ConcurrentSubmittersKeepTheirOrderForEveryListener) {
  constexpr int kPerProducer = 300;
  auto watch = NewWatch<int>();
  auto l1 = watch->NewListener({}, "l1");
  auto l2 = watch->NewListener({}, "l2");
  Reader r1(l1, 3 * kPerProducer);
  Reader r2(l2, 3 * kPerProducer);
  std::atomic<bool> stop{false};
  std::jthread churn([&] {  // listeners coming and going meanwhile
    while (!stop) {
      auto l = watch->NewListener({-1}, "churn");
      l->Stream().ReceiveFor(1ms);
      l->Close();
    }
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) watch->Submit(p * 10000 + i);
      });
    }
  }
  ASSERT_TRUE(r1.Finished(kHangLimit));
  ASSERT_TRUE(r2.Finished(kHangLimit));
  stop = true;
  for (Reader* r : {&r1, &r2}) {
    std::vector<int> last(3, -1);
    std::vector<int> values = r->Values();
    ASSERT_EQ(values.size(), 3u * kPerProducer);
    for (int v : values) {
      const int p = v / 10000;
      EXPECT_EQ(v % 10000, last[p] + 1) << "producer " << p;
      last[p] = v % 10000;
    }
  }
  l1->Close();
  l2->Close();
}

// A consumer without a task of its own: OnReady only counts wake-ups, and the
// test drains with TryReceive after each one, as a stream reactor's job would.
class Wakeups {
 public:
  void Wake() {
    std::lock_guard guard(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int Count() {
    std::lock_guard guard(mutex_);
    return count_;
  }
  // Waits until more than `seen` wake-ups came.
  bool WaitBeyond(int seen, Clock::duration timeout) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(WatchTest, CallbackConsumerGetsEveryValueInOrderAndLearnsOfTheEnd) {
  testing::LogCapture log;
  auto watch = NewWatch<int>();
  auto listener = watch->NewListener({1, 2}, "callback");
  auto& stream = listener->Stream();
  Wakeups wakeups;
  int seen = 0;
  stream.OnReady([&] { wakeups.Wake(); });
  ASSERT_TRUE(wakeups.WaitBeyond(seen, 5s));  // the initial values are waiting already

  std::vector<int> got;
  auto drain = [&] {
    seen = wakeups.Count();  // before taking: a value that comes later wakes again
    while (std::optional<int> value = stream.TryReceive()) got.push_back(*value);
  };
  drain();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));

  // Nobody receives while these are submitted: they wait for the consumer
  // instead of holding up the watch.
  for (int v = 10; v < 30; ++v) watch->Submit(v);
  while (got.size() < 22) {
    ASSERT_TRUE(wakeups.WaitBeyond(seen, 5s)) << got.size();
    drain();
  }
  EXPECT_EQ(got, Concat({1, 2}, Range(10, 29)));
  EXPECT_FALSE(stream.Ended());
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();

  watch->Close();  // the end wakes the consumer too
  ASSERT_TRUE(wakeups.WaitBeyond(seen, 5s));
  EXPECT_TRUE(stream.Ended());
  EXPECT_FALSE(stream.TryReceive());
}

TEST(WatchTest, ClosedCallbackListenerIsEndedAndLeavesTheWatch) {
  auto watch = NewWatch<int>();
  auto listener = watch->NewListener({1}, "callback");
  listener->Stream().OnReady([] {});
  listener->Close();
  EXPECT_TRUE(listener->Stream().Ended());
  EXPECT_FALSE(listener->Stream().TryReceive());  // the initial value is dropped with it
  watch->Submit(2);                               // nobody is left to take it
  EXPECT_FALSE(listener->Stream().TryReceive());
}

}  // namespace
}  // namespace thraxel::watcher
