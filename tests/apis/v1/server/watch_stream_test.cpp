// Server streams on the callback API: messages in order, the feed's close, and
// a prompt end when the client cancels, without a thread per open stream.
#include "apis/v1/server/watch_stream.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::apis::v1 {
namespace {

namespace pb = ::zelkorrobotics::thraxel::v1;
using namespace std::chrono_literals;

// Every wait in these tests is bounded by this value, so a broken stream fails its test after 30
// seconds instead of hanging the run. No test expects to wait this long.
constexpr auto kTimeout = 30s;  // a hang only

// Stands in for a subscription of the core manager: keeps the sinks of the open
// streams and counts the cancelled ones.
class Feed {
 public:
  // Each subscription takes the next slot of sinks_, so the first stream opened gets index 0, the
  // second index 1, and so on. The returned cancel clears only its own slot, so the indices held
  // by other cancels keep pointing at their own streams.
  WatchStream<pb::Board>::Cancel Subscribe(std::shared_ptr<StreamSink<pb::Board>> sink) {
    std::lock_guard lock(mutex_);
    const std::size_t index = sinks_.size();
    sinks_.push_back(std::move(sink));
    // Wakes WaitForSubscribed, which compares against the number of slots ever filled, not the
    // number of live sinks.
    changed_.notify_all();
    // The cancel keeps the slot but drops the feed's reference, so Sink(index) returns nullptr
    // afterwards. A test that copied the pointer still holds the sink. The exact cancel count
    // checked in the many-streams test relies on each stream's cancel running once.
    return [this, index] {
      std::lock_guard inner(mutex_);
      sinks_[index].reset();
      ++cancelled_;
      changed_.notify_all();
    };
  }

  // Returns nullptr for an index that was never subscribed and also for one whose cancel has
  // already run.
  std::shared_ptr<StreamSink<pb::Board>> Sink(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < sinks_.size() ? sinks_[index] : nullptr;
  }

  // The count is cumulative over the fixture's life, so callers pass the total since SetUp, not
  // the streams of the current step. The wait returns false if kTimeout passes first.
  bool WaitForSubscribed(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTimeout, [&] { return sinks_.size() >= count; });
  }

  // Also cumulative: after the warm-up stream and 200 more, the many-streams test waits for 201.
  bool WaitForCancelled(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTimeout, [&] { return cancelled_ >= count; });
  }

  std::size_t Cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<StreamSink<pb::Board>>> sinks_;
  std::size_t cancelled_ = 0;
};

// Each WatchBoards call hands WatchStream::Start a subscribe function bound to the shared Feed.
// Start passes the stream's sink to the feed, and the tests watch the cancel the feed returns to
// learn when the stream ended.
class WatchBoardsService final : public pb::Thraxel::CallbackService {
 public:
  explicit WatchBoardsService(Feed& feed) : feed_(feed) {}
  grpc::ServerWriteReactor<pb::Board>* WatchBoards(grpc::CallbackServerContext* context,
                                                   const pb::WatchBoardsRequest*) override {
    return WatchStream<pb::Board>::Start(context, [this](auto sink) { return feed_.Subscribe(std::move(sink)); });
  }

 private:
  Feed& feed_;
};

pb::Board Named(const std::string& path) {
  pb::Board board;
  board.set_path(path);
  return board;
}

// Counts this process's threads by listing /proc/self/task and skipping the "." and ".." entries.
// If the directory cannot be opened, it returns 0.
std::size_t ThreadCount() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

class WatchStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is reached only through its in-process channel, so no listening port is added.
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    stub_ = pb::Thraxel::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  // Gives streams that are still open one second before the shutdown stops waiting for them.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  // Declared before service_ so that the service's reference binds to a constructed Feed. Members
  // are destroyed in reverse order, so server_ goes before service_ and feed_.
  Feed feed_;
  WatchBoardsService service_{feed_};
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pb::Thraxel::Stub> stub_;
};

TEST_F(WatchStreamTest, MessagesArriveInOrderUntilTheFeedCloses) {
  // The first pass ends the stream normally and the second ends it with an error. The second pass
  // opens a second stream, which is why it uses sink index 1 and waits for cumulative counts of 2.
  for (const bool fail : {false, true}) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kTimeout);
    auto reader = stub_->WatchBoards(&context, pb::WatchBoardsRequest());
    const std::size_t index = fail ? 1 : 0;
    ASSERT_TRUE(feed_.WaitForSubscribed(index + 1));
    auto sink = feed_.Sink(index);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(sink->Send(Named("COM" + std::to_string(i))));
    // The error status is expected to reach the client as UNKNOWN with the same message.
    sink->Close(fail ? Status(Error("boards unavailable")) : OkStatus());
    // Once the stream is closed, a send must report failure instead of reaching the client.
    EXPECT_FALSE(sink->Send(Named("late")));

    // Reading starts only after all 20 sends and the close, so the stream must hold the messages
    // and the close until the client reads them.
    pb::Board board;
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(reader->Read(&board)) << i;
      EXPECT_EQ(board.path(), "COM" + std::to_string(i));
    }
    // The 21st read fails because the close followed the 20th message.
    EXPECT_FALSE(reader->Read(&board));
    const grpc::Status status = reader->Finish();
    if (fail) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(status.error_message(), "boards unavailable");
    } else {
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
    ASSERT_TRUE(feed_.WaitForCancelled(index + 1));  // the feed is told when the stream has ended
  }
}

TEST_F(WatchStreamTest, ClientCancelEndsTheStreamWithoutWaitingForTheFeed) {
  grpc::ClientContext context;
  auto reader = stub_->WatchBoards(&context, pb::WatchBoardsRequest());
  ASSERT_TRUE(feed_.WaitForSubscribed(1));
  auto sink = feed_.Sink(0);
  ASSERT_TRUE(sink->Send(Named("COM1")));
  pb::Board board;
  ASSERT_TRUE(reader->Read(&board));

  context.TryCancel();  // the feed sends nothing more
  // The feed's cancel must run on the client's cancel alone, since nothing more is sent that could
  // reveal the ended stream.
  ASSERT_TRUE(feed_.WaitForCancelled(1));
  // The sink the feed still holds must report the end, through Ended and through a failing Send.
  EXPECT_TRUE(sink->Ended());
  EXPECT_FALSE(sink->Send(Named("after")));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(WatchStreamTest, SlowReaderNeverBlocksTheFeed) {
  grpc::ClientContext context;
  auto reader = stub_->WatchBoards(&context, pb::WatchBoardsRequest());
  ASSERT_TRUE(feed_.WaitForSubscribed(1));
  auto sink = feed_.Sink(0);
  const std::string big(64 * 1024, 'x');  // beyond the flow-control windows
  // 2000 messages of 64 KiB each, about 125 MiB in all, go out while the client reads nothing.
  // Each Send is still expected to return true, so Send must not wait on the reader.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(sink->Send(Named(big)));
  context.TryCancel();
  ASSERT_TRUE(feed_.WaitForCancelled(1));
  reader->Finish();
}

TEST_F(WatchStreamTest, ManyOpenStreamsHoldNoThreadsAndAllEndWhenDropped) {
  constexpr std::size_t kStreams = 200;
  {  // warm up gRPC's own threads
    grpc::ClientContext context;
    auto reader = stub_->WatchBoards(&context, pb::WatchBoardsRequest());
    // The warm-up stream uses feed index 0 and one cancel, which is why the waits and the final
    // count below use kStreams + 1.
    ASSERT_TRUE(feed_.WaitForSubscribed(1));
    context.TryCancel();
    ASSERT_TRUE(feed_.WaitForCancelled(1));
    reader->Finish();
  }
  // Measured after the warm-up, so the difference counts only what the open streams add.
  const std::size_t before = ThreadCount();

  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<pb::Board>>> readers;
  for (std::size_t i = 0; i < kStreams; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    readers.push_back(stub_->WatchBoards(contexts.back().get(), pb::WatchBoardsRequest()));
  }
  ASSERT_TRUE(feed_.WaitForSubscribed(kStreams + 1));
  const std::size_t open = ThreadCount();
  // With 200 streams the limit is before + 50. A thread per stream would add at least 200 and fail
  // this check.
  EXPECT_LT(open, before + kStreams / 4) << "before " << before << ", with the streams open " << open;

  // Only the client side cancels, yet every stream's feed cancel must still run.
  for (auto& context : contexts) context->TryCancel();
  ASSERT_TRUE(feed_.WaitForCancelled(kStreams + 1));
  for (auto& reader : readers) EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(feed_.Cancelled(), kStreams + 1);
}

TEST_F(WatchStreamTest, ServerShutdownEndsOpenStreams) {
  grpc::ClientContext context;
  auto reader = stub_->WatchBoards(&context, pb::WatchBoardsRequest());
  ASSERT_TRUE(feed_.WaitForSubscribed(1));
  // With no client cancel and no close from the feed, only the server's shutdown can end this
  // stream and notify the feed.
  server_->Shutdown(std::chrono::system_clock::now() + 1s);
  ASSERT_TRUE(feed_.WaitForCancelled(1));
  pb::Board board;
  EXPECT_FALSE(reader->Read(&board));
  EXPECT_FALSE(reader->Finish().ok());
}

}  // namespace
}  // namespace thraxel::apis::v1
