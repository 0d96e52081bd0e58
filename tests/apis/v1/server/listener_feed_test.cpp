// The feed from a core-manager listener into a watch stream, without gRPC: a
// recording sink stands in for the stream.
#include "apis/v1/server/listener_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "managers/core/watcher/watch.h"
#include "support/log_capture.h"

namespace thraxel::apis::v1 {
namespace {

using namespace std::chrono_literals;

// Drives FeedFromListener with a real watch, a ClosingListener wrapped around the watch's
// listener, and a RecordingSink that records messages or, when built non-accepting, refuses every
// send. The feed reads the listener's stream, converts each value with Convert and sends it to the
// sink. On the watch's end, on a refused send and on the returned cancel, the feed closes the
// listener, which ClosingListener records before passing the close on. The end of the watch also
// closes the sink with an OK status. Every wait gives up after kHangLimit.
constexpr auto kHangLimit = 10s;

class RecordingSink final : public StreamSink<std::string> {
 public:
  // With accepting false, the sink refuses from the first send and counts as ended from the start.
  explicit RecordingSink(bool accepting = true) : accepting_(accepting) {}

  bool Send(std::string message) override {
    std::lock_guard lock(mutex_);
    if (!accepting_ || closed_) return false;
    messages_.push_back(std::move(message));
    changed_.notify_all();
    return true;
  }
  void Close(const Status& status) override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closedOk_ = status.ok();
    changed_.notify_all();
  }
  bool Ended() const override {
    std::lock_guard lock(mutex_);
    return closed_ || !accepting_;
  }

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
  bool ClosedOk() {
    std::lock_guard lock(mutex_);
    return closedOk_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const bool accepting_;
  std::vector<std::string> messages_;
  bool closed_ = false;
  bool closedOk_ = false;
};

// Tells when the feed lets go of its listener.
class ClosingListener final : public watcher::Listener<int> {
 public:
  explicit ClosingListener(std::shared_ptr<watcher::Listener<int>> inner) : inner_(std::move(inner)) {}
  watcher::ValueStream<int>& Stream() override { return inner_->Stream(); }
  // Marks the close and wakes waiters first, then closes the inner listener outside this lock.
  void Close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    }
    inner_->Close();
  }
  bool WaitForClose() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangLimit, [&] { return closed_; });
  }

 private:
  std::shared_ptr<watcher::Listener<int>> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

std::string Convert(const int& value) { return "v" + std::to_string(value); }

TEST(ListenerFeedTest, ForwardsInitialThenLiveValuesInOrderAndEndsWithTheWatch) {
  auto watch = watcher::NewWatch<int>();
  // The initial values 1, 2 and 3 must arrive before any live value.
  auto listener = std::make_shared<ClosingListener>(watch->NewListener({1, 2, 3}, "feed"));
  auto sink = std::make_shared<RecordingSink>();
  auto cancel = FeedFromListener<int, std::string>(listener, sink, Convert);

  ASSERT_TRUE(sink->WaitForMessages(3));
  // Two producers at once; fewer values than a listener's backlog, so none is skipped.
  {
    // Both threads join at the end of the block, so all 40 submissions are made before the wait
    // below.
    std::jthread a([&] {
      for (int v = 100; v < 120; ++v) watch->Submit(v);
    });
    std::jthread b([&] {
      for (int v = 200; v < 220; ++v) watch->Submit(v);
    });
  }
  // Three initial values plus twenty from each producer make 43.
  ASSERT_TRUE(sink->WaitForMessages(43));
  const std::vector<std::string> messages = sink->Messages();
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 3),
            (std::vector<std::string>{"v1", "v2", "v3"}));
  // The two producers may interleave, but each one's run must arrive consecutively, e.g. after
  // v105 the next value below 200 must be v106.
  int lastA = 99, lastB = 199;  // each producer's values keep their order
  for (std::size_t i = 3; i < messages.size(); ++i) {
    // substr(1) drops the leading "v".
    const int v = std::stoi(messages[i].substr(1));
    int& last = v < 200 ? lastA : lastB;
    EXPECT_EQ(v, last + 1) << messages[i];
    last = v;
  }
  // Ending on 119 and 219 shows that neither run lost its tail.
  EXPECT_EQ(lastA, 119);
  EXPECT_EQ(lastB, 219);

  watch->Close();
  ASSERT_TRUE(sink->WaitForClose());
  EXPECT_TRUE(sink->ClosedOk());  // the end of the watch is not an error
  EXPECT_TRUE(listener->WaitForClose());
  cancel();  // the stream's own end, after the feed has stopped: harmless
}

TEST(ListenerFeedTest, StopsAndClosesTheListenerWhenTheStreamRefuses) {
  // Each round has its own watch, listener and log capture, so one round's log line cannot count
  // in the other.
  for (const bool logSendErrors : {true, false}) {
    SCOPED_TRACE(logSendErrors);
    testing::LogCapture log;
    auto watch = watcher::NewWatch<int>();
    auto listener = std::make_shared<ClosingListener>(watch->NewListener({1}, "feed"));
    // Refuses v1, the only value, so closing the listener must come from that failed send alone.
    auto sink = std::make_shared<RecordingSink>(/*accepting=*/false);
    auto cancel = FeedFromListener<int, std::string>(listener, sink, Convert,
                                                     ListenerFeedOptions{.logSendErrors = logSendErrors});
    ASSERT_TRUE(listener->WaitForClose());
    // One send error is logged when logging is enabled, none otherwise.
    EXPECT_EQ(log.Count("Error sending stream: "), logSendErrors ? 1U : 0U);
    cancel();
  }
}

TEST(ListenerFeedTest, CancelClosesTheListenerAndNothingMoreIsSent) {
  auto watch = watcher::NewWatch<int>();
  auto listener = std::make_shared<ClosingListener>(watch->NewListener({1}, "feed"));
  auto sink = std::make_shared<RecordingSink>();
  auto cancel = FeedFromListener<int, std::string>(listener, sink, Convert);
  ASSERT_TRUE(sink->WaitForMessages(1));
  cancel();  // no change of the watched values is needed to let go
  EXPECT_TRUE(listener->WaitForClose());
  // Values submitted after cancel reach nothing: the sink still holds only v1.
  watch->Submit(2);
  watch->Close();
  EXPECT_EQ(sink->Messages(), (std::vector<std::string>{"v1"}));
}

}  // namespace
}  // namespace thraxel::apis::v1
