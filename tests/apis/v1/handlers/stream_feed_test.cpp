// The feed between a core listener and a server stream, without gRPC: order,
// the end of either side, and what a gone client leaves behind.
#include "apis/v1/server/stream_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "managers/core/watcher/watch.h"
#include "resources/scheduler.h"
#include "support/log_capture.h"

namespace thraxel::apis::v1 {
namespace {

using namespace std::chrono_literals;
// Drives StreamFeedFrom with a real watch and a two-thread scheduler, with a RecordingSink in
// place of the server stream. Subscribe builds a listener from the given initial values, makes a
// feed from it with Convert, and applies that feed to the sink, which returns the cancel function.
// Values submitted to the watch then flow through Convert into the sink's messages. Every wait is
// bounded by kHangLimit, so a stalled feed fails the test instead of hanging it.
constexpr auto kHangLimit = 30s;

// A stream that records what it was sent; it can refuse, as one whose client
// is gone.
class RecordingSink final : public StreamSink<std::string> {
 public:
  // Refuses once the sink is gone or closed, which is how the feed sees a client that left; each
  // accepted message wakes waiters.
  bool Send(std::string message) override {
    std::lock_guard lock(mutex_);
    if (gone_ || closed_) return false;
    messages_.push_back(std::move(message));
    changed_.notify_all();
    return true;
  }
  // Keeps the status text so a test can check that a normal end carried no error message.
  void Close(const Status& status) override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closeMessage_ = status.Message();
    changed_.notify_all();
  }
  // Either a close or Gone counts as ended.
  bool Ended() const override {
    std::lock_guard lock(mutex_);
    return closed_ || gone_;
  }

  // Makes every later Send fail. It does not notify, because no wait predicate reads gone_.
  void Gone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  // True once at least count messages have arrived; false after kHangLimit.
  bool WaitForMessages(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangLimit, [&] { return messages_.size() >= count; });
  }
  bool WaitForClose() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangLimit, [&] { return closed_; });
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::string CloseMessage() {
    std::lock_guard lock(mutex_);
    return closeMessage_;
  }

 private:
  // Mutable so that Ended, a const override, can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  bool closed_ = false, gone_ = false;
  std::string closeMessage_;
};

// Maps 7 to "v7", so message order can be checked against the submitted integers.
std::string Convert(const int& value) { return "v" + std::to_string(value); }

class ListenerFeedTest : public ::testing::Test {
 protected:
  WatchStream<std::string>::Cancel Subscribe(std::vector<int> initial, bool logSendErrors = true) {
    auto feed = StreamFeedFrom<int, std::string>(watch_->NewListener(std::move(initial), "feed test"), &Convert,
                                                 logSendErrors, scheduler_);
    return feed(sink_);
  }

  // Declared first, so it is destroyed after the watch and the sink.
  Scheduler scheduler_{2};
  std::shared_ptr<watcher::Watch<int>> watch_ = watcher::NewWatch<int>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(ListenerFeedTest, InitialThenChangedInOrder) {
  auto cancel = Subscribe({1, 2, 3});
  ASSERT_TRUE(sink_->WaitForMessages(3));
  // Submits 4 through 50 only after the three initial values are delivered, so the expected
  // sequence is 1 to 50 with no gap.
  for (int i = 4; i <= 50; ++i) watch_->Submit(i);
  ASSERT_TRUE(sink_->WaitForMessages(50));
  const auto messages = sink_->Messages();
  ASSERT_EQ(messages.size(), 50U);
  // Index i - 1 holds the text for i, e.g. messages[0] is "v1".
  for (int i = 1; i <= 50; ++i) EXPECT_EQ(messages[static_cast<size_t>(i - 1)], Convert(i));
  cancel();
}

TEST_F(ListenerFeedTest, EndOfTheWatchEndsTheStreamWithoutError) {
  auto cancel = Subscribe({1});
  // Ending the watch must close the sink with an OK status, after the one initial value has gone
  // out.
  watch_->Close();
  ASSERT_TRUE(sink_->WaitForClose());
  EXPECT_EQ(sink_->Messages(), std::vector<std::string>{"v1"});
  EXPECT_EQ(sink_->CloseMessage(), "");
  cancel();
}

TEST_F(ListenerFeedTest, GoneClientIsLoggedOnceAndReleasesTheListener) {
  // One round logs send errors and one does not; each round gets a new sink, so the previous
  // round's gone state does not carry over.
  for (bool logged : {true, false}) {
    SCOPED_TRACE(logged ? "logged" : "not logged");
    ::thraxel::testing::LogCapture log;
    sink_ = std::make_shared<RecordingSink>();
    auto cancel = Subscribe({}, logged);
    sink_->Gone();
    // Two values after Gone, yet at most one send error may be logged for both.
    watch_->Submit(1);
    watch_->Submit(2);
    if (logged) {
      ASSERT_TRUE(
          log.WaitFor("Error sending stream: ", std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit)));
    }
    // The listener was closed: the watch no longer hands it anything.
    watch_->Submit(3);
    cancel();
    EXPECT_EQ(log.Count("Error sending stream: "), logged ? 1U : 0U);
    // Value 3 must not leave the watch reporting this listener as blocked.
    EXPECT_EQ(log.Count("Listener blocked"), 0U);
  }
}

TEST_F(ListenerFeedTest, CancelStopsDeliveries) {
  auto cancel = Subscribe({1});
  ASSERT_TRUE(sink_->WaitForMessages(1));
  // Cancels before value 2 is submitted, so 2 must never reach the sink.
  cancel();
  watch_->Submit(2);
  watch_->Close();  // the distribution thread has handled 2 once Close is taken
  EXPECT_EQ(sink_->Messages(), std::vector<std::string>{"v1"});
}

}  // namespace
}  // namespace thraxel::apis::v1
