// The test recorder through the API: its fields and mask paths, samples,
// clearing, saving and the watch stream; and one whole manual test, recorded,
// saved, listed, read back page by page and deleted.
#include <optional>
#include <vector>

#include "handlers_fixture.h"

namespace thraxel::apis::v1::testing {
namespace {

using Stub = pb::Thraxel::Stub;
using RecorderCallsTest = HandlersTest;

// Title and recording flag are always both set on the recorder; only the listed mask paths decide
// which of them the call applies.
pb::UpdateTestRecorderRequest Update(const std::string& title, bool recording, std::vector<std::string> paths) {
  pb::UpdateTestRecorderRequest request;
  request.mutable_test_recorder()->set_title(title);
  request.mutable_test_recorder()->set_is_continuous_recording(recording);
  request.mutable_mask();  // present, even when it holds no path
  // The vector is taken by value, so each path is moved into the request.
  for (auto& path : paths) request.mutable_mask()->add_paths(std::move(path));
  return request;
}

// The cases share one recorder and run in order, so each expected state builds on the previous
// one. "unsupported path after a good one" applies the title "second" before failing, and
// recording stays false. "a setter's error ends the call" turns recording on, then fails on the
// 101-character title, leaving "second" and true. "recording off" then clears the flag, and "empty
// mask" changes nothing.
TEST_F(RecorderCallsTest, UpdateChecksItsFieldsAndAppliesMaskPathsInOrder) {
  Feed(1);  // continuous recording needs samples to start from
  struct Case {
    const char* what;
    pb::UpdateTestRecorderRequest request;
    std::string error;  // empty: succeeds
    // What the recorder holds after the call, whether it failed or not.
    std::string titleAfter;
    bool recordingAfter;
  };
  // Holds a recorder but no mask at all, unlike Update, which always adds one.
  pb::UpdateTestRecorderRequest noMask;
  noMask.mutable_test_recorder()->set_title("ignored");
  // One character over what the title rule allows.
  const std::string tooLong(101, 'x');
  const std::vector<Case> cases = {
      {"nothing", pb::UpdateTestRecorderRequest(), "test_recorder field missing", "", false},
      {"no mask", noMask, "mask field missing", "", false},
      {"title", Update("first", true, {"title"}), "", "first", false},
      {"unsupported path after a good one",
       Update("second", true, {"title", "manual_samples_count", "is_continuous_recording"}),
       "unsupported field mask path: manual_samples_count", "second", false},
      {"a setter's error ends the call", Update(tooLong, true, {"is_continuous_recording", "title"}),
       "title must be less than 100 characters", "second", true},
      {"recording off", Update("", false, {"is_continuous_recording"}), "", "second", false},
      {"empty mask", Update("third", true, {}), "", "second", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pb::TestRecorder answer;
    const grpc::Status status = Call(&Stub::UpdateTestRecorder, c.request, &answer);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(answer.title(), c.titleAfter);
      EXPECT_EQ(answer.is_continuous_recording(), c.recordingAfter);
    } else {
      EXPECT_FAILS_WITH(status, c.error);
    }
    // Read back separately so that a failing call is also checked for the changes it made before
    // its error.
    pb::TestRecorder now;
    ASSERT_TRUE(Call(&Stub::GetTestRecorder, pb::GetTestRecorderRequest(), &now).ok());
    EXPECT_EQ(now.title(), c.titleAfter);
    EXPECT_EQ(now.is_continuous_recording(), c.recordingAfter);
  }
  // The handler logs each update call.
  EXPECT_TRUE(log_.Contains("UpdateTestRecorder: "));
}

// While recording, has_segment shows the open segment and continuous_segments holds only finished
// ones; stopping moves the open segment into that list.
TEST_F(RecorderCallsTest, ContinuousRecordingShowsItsSegmentAndKeepsItWhenStopped) {
  Feed(1);
  pb::TestRecorder started;
  ASSERT_TRUE(Call(&Stub::UpdateTestRecorder, Update("", true, {"is_continuous_recording"}), &started).ok());
  EXPECT_TRUE(started.is_continuous_recording());
  ASSERT_TRUE(started.has_segment());
  EXPECT_TRUE(started.continuous_segments().empty());

  // More data while recording, so the segment has samples when it is closed.
  Feed(2);
  pb::TestRecorder stopped;
  ASSERT_TRUE(Call(&Stub::UpdateTestRecorder, Update("", false, {"is_continuous_recording"}), &stopped).ok());
  EXPECT_FALSE(stopped.is_continuous_recording());
  EXPECT_FALSE(stopped.has_segment());
  ASSERT_EQ(stopped.continuous_segments_size(), 1);
  EXPECT_GT(stopped.continuous_segments(0).samples_count(), 0U);
  // The closed segment's end is not before its start.
  EXPECT_GE(stopped.continuous_segments(0).end_time().seconds(), stopped.continuous_segments(0).start_time().seconds());
}

TEST_F(RecorderCallsTest, RecorderErrorsReachTheClientAndLoseNothing) {
  // With no data fed yet, a sample request fails; with no title set, a save fails.
  pb::TakeSampleTestRecorderResponse taken;
  EXPECT_FAILS_WITH(Call(&Stub::TakeSampleTestRecorder, pb::TakeSampleTestRecorderRequest(), &taken),
                    "no data to sample");
  pb::SaveTestRecorderResponse saved;
  EXPECT_FAILS_WITH(Call(&Stub::SaveTestRecorder, pb::SaveTestRecorderRequest(), &saved),
                    "a title must be set to commit a benchmark");

  // One sample and a title, so there is a working test whose survival can be checked.
  TakeOneSample(1);
  pb::UpdateTestRecorderRequest title = Update("kept", false, {"title"});
  pb::TestRecorder recorder;
  ASSERT_TRUE(Call(&Stub::UpdateTestRecorder, title, &recorder).ok());
  // A moment queued for later makes a sample now too close to it: refused,
  // and the working test stays as it was.
  ASSERT_TRUE(manager_->Tests().Recorder()->TakeSamplesSequence({Now() + std::chrono::hours(1)}).ok());
  EXPECT_FAILS_WITH(Call(&Stub::TakeSampleTestRecorder, pb::TakeSampleTestRecorderRequest(), &taken),
                    "manual samples too close to each other, consider using continuous recording instead");
  ASSERT_TRUE(Call(&Stub::GetTestRecorder, pb::GetTestRecorderRequest(), &recorder).ok());
  EXPECT_EQ(recorder.title(), "kept");
  // Still one sample: the refused request added nothing.
  EXPECT_EQ(recorder.manual_samples_count(), 1);
}

// Clear leaves an empty recorder and stores nothing; ListBenchmarks staying empty shows the
// cleared test was not saved on the way.
TEST_F(RecorderCallsTest, ClearDiscardsTheWorkingTestAndIsLogged) {
  TakeOneSample(1);
  pb::TestRecorder recorder;
  ASSERT_TRUE(
      Call(&Stub::UpdateTestRecorder, Update("to clear", true, {"title", "is_continuous_recording"}), &recorder).ok());
  pb::ClearTestRecorderResponse cleared;
  ASSERT_TRUE(Call(&Stub::ClearTestRecorder, pb::ClearTestRecorderRequest(), &cleared).ok());
  EXPECT_TRUE(log_.Contains("rpc ClearTestRecorder"));
  ASSERT_TRUE(Call(&Stub::GetTestRecorder, pb::GetTestRecorderRequest(), &recorder).ok());
  EXPECT_EQ(recorder.title(), "");
  EXPECT_FALSE(recorder.is_continuous_recording());
  EXPECT_EQ(recorder.manual_samples_count(), 0);
  EXPECT_TRUE(recorder.continuous_segments().empty());
  EXPECT_TRUE(manager_->Tests().ListBenchmarks().empty());
}

TEST_F(RecorderCallsTest, AWholeManualTestThroughTheApi) {
  // Three samples: one through the API, two more by the recorder's queue.
  Feed(1);
  pb::TakeSampleTestRecorderResponse taken;
  ASSERT_TRUE(Call(&Stub::TakeSampleTestRecorder, pb::TakeSampleTestRecorderRequest(), &taken).ok());
  // The API call only queues a moment, and the sample appears once a later batch arrives, so each
  // poll feeds one more batch until the count reaches 1.
  ASSERT_TRUE(WaitUntil([&] {
    Feed(1);  // the requested moment is taken with the first batch after it
    return manager_->Tests().Recorder()->ManualSamplesCount() == 1;
  }));
  TakeOneSample(2);
  TakeOneSample(3);
  pb::TestRecorder recorder;
  ASSERT_TRUE(Call(&Stub::GetTestRecorder, pb::GetTestRecorderRequest(), &recorder).ok());
  EXPECT_EQ(recorder.manual_samples_count(), 3);

  const std::string name = SaveAs("three samples");
  // rfind from position 0 checks that the name starts with "/tests/".
  ASSERT_EQ(name.rfind("/tests/", 0), 0U) << name;
  ASSERT_TRUE(Call(&Stub::GetTestRecorder, pb::GetTestRecorderRequest(), &recorder).ok());
  EXPECT_EQ(recorder.manual_samples_count(), 0);  // a new, empty working test

  pb::GetTestRequest get;
  get.set_name(name);
  pb::Test test;
  ASSERT_TRUE(Call(&Stub::GetTest, get, &test).ok());
  EXPECT_EQ(test.name(), name);
  EXPECT_EQ(test.title(), "three samples");
  EXPECT_EQ(test.manual_samples_count(), 3);

  pb::ListTestsResponse listed;
  ASSERT_TRUE(Call(&Stub::ListTests, pb::ListTestsRequest(), &listed).ok());
  ASSERT_EQ(listed.tests_size(), 1);
  EXPECT_EQ(listed.tests(0).name(), name);
  // An empty token means the list fits on one page.
  EXPECT_EQ(listed.next_page_token(), "");

  // Every page, two rows at a time.
  std::vector<float> values;
  pb::ListTestSamplesRequest read;
  read.set_test_name(name);
  // Three rows at two per page give two pages, of 2 rows and then 1, which the two log lines below
  // confirm.
  read.set_page_size(2);
  int pages = 0;
  do {
    pb::ListTestSamplesResponse page;
    const grpc::Status status = Call(&Stub::ListTestData, read, &page);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // rows_count is the test's total on every page, not the rows in this page.
    EXPECT_EQ(page.rows_count(), 3U);
    for (const auto& group : page.sample_groups()) {
      // Each row holds two samples; the first is from /signals/1 and carries the value fed for
      // that sample, 1, 2 and 3 in order.
      ASSERT_EQ(group.samples_size(), 2);
      EXPECT_EQ(group.samples(0).signal_name(), "/signals/1");
      values.push_back(group.samples(0).value());
    }
    read.set_page_token(page.next_page_token());
    ++pages;
  } while (!read.page_token().empty() && pages < 10);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(values, (std::vector<float>{1, 2, 3}));
  EXPECT_TRUE(log_.Contains("Sending 2 rows of data"));
  EXPECT_TRUE(log_.Contains("Sending 1 rows of data"));

  pb::DeleteTestRequest remove;
  remove.set_name(name);
  google::protobuf::Empty empty;
  ASSERT_TRUE(Call(&Stub::DeleteTest, remove, &empty).ok());
  ASSERT_TRUE(Call(&Stub::ListTests, pb::ListTestsRequest(), &listed).ok());
  EXPECT_EQ(listed.tests_size(), 0);
  // The deleted test can no longer be read.
  EXPECT_EQ(Call(&Stub::GetTest, get, &test).error_code(), grpc::StatusCode::UNKNOWN);
}

TEST_F(RecorderCallsTest, WatchSendsTheRecorderAtOnceThenEachChangeAndEndsWhenTheClientCancels) {
  grpc::ClientContext context;
  // The deadline keeps a stuck Read from hanging the test.
  SetDeadline(context);
  auto reader = stub_->WatchTestRecorder(&context, pb::WatchTestRecorderRequest());
  pb::TestRecorder message;
  // The first message arrives without any change, because the listener starts with the current
  // recorder.
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_EQ(message.title(), "");

  pb::TestRecorder answer;
  ASSERT_TRUE(Call(&Stub::UpdateTestRecorder, Update("watched", false, {"title"}), &answer).ok());
  // The update alone does not reach the stream; the fake submits to listeners only here.
  manager_->PublishRecorder();
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_EQ(message.title(), "watched");

  // Ends at the cancel, with no further change to wake it.
  EXPECT_EQ(manager_->RecorderListenersClosed(), 0);
  context.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Closing is counted by the listener wrapper, which may happen after Finish returns, hence the
  // wait.
  EXPECT_TRUE(WaitUntil([&] { return manager_->RecorderListenersClosed() == 1; }));
}

// A server started without a manager must answer both a unary call and a watch stream with an
// error status instead of crashing.
TEST(RecorderCallsWithoutManagerTest, AnswersWithAnErrorInsteadOfFailing) {
  NoClients clients;
  ServerOptions options;
  options.headless = true;
  // Port 0 lets the server take a free port, which Port() reports for the channel.
  options.port = 0;
  auto server = Server::Start(options, clients);
  ASSERT_TRUE(server.ok()) << server.Message();
  auto stub = pb::Thraxel::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->Port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  pb::TestRecorder recorder;
  EXPECT_FAILS_WITH(stub->GetTestRecorder(&context, pb::GetTestRecorderRequest(), &recorder),
                    "the core manager is not available");
  grpc::ClientContext watchContext;
  watchContext.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  auto reader = stub->WatchTestRecorder(&watchContext, pb::WatchTestRecorderRequest());
  // The watch stream ends with no message before its error status.
  EXPECT_FALSE(reader->Read(&recorder));
  EXPECT_FAILS_WITH(reader->Finish(), "the core manager is not available");
  (*server)->Stop();
}

}  // namespace
}  // namespace thraxel::apis::v1::testing
