// Samples through the API: the paced WatchSamples stream with its bounded
// buffer (time driven by hand), ListSamples and samples written by clients.
#include <gtest/gtest.h>

#include "io_fixture.h"
#include "resources/time_point.h"
#include "support/log_capture.h"

namespace thraxel::apis::v1::testing {
namespace {

// The line SampleBuffer logs each time it halves itself. Counting it shows how many thinnings one
// WatchSamples stream went through.
constexpr const char* kThinned = "WatchSamples buffer got too big, discarding half";

// Tick k (from 1) happens at 1 000 000 s + k × 100 ms.
resources::TimePoint TickTime(int k) {
  // Ticks are 100 ms apart, which matches the period the ticker reports. For example, TickTime(3)
  // is 1 000 000 s + 300 ms.
  return resources::FromUnixTime(1000000, 0) + std::chrono::milliseconds(100) * k;
}

// Inverts TickTime. The fake poll stamps its samples with TickTime(call), so the result is the
// number of the poll a group came from.
int64_t TickOf(const pb::SampleGroup& group) {
  const auto time = resources::FromUnixTime(group.group_time().seconds(), group.group_time().nanos());
  // The duration division truncates, so a group at TickTime(7) gives exactly 7.
  return (time - resources::FromUnixTime(1000000, 0)) / std::chrono::milliseconds(100);
}

// Replaces the core's sample poll with one that numbers its calls. Each group then shows which
// tick produced it, and polls_ shows how often the core was asked.
class SampleCallsTest : public IoCallsTest {
 protected:
  SampleCallsTest() {
    // Each sample is stamped with the number of the call, so a group shows
    // which poll of the core it came from.
    manager_->signalSamples = [this]() -> Result<std::vector<resources::FilteredSample>> {
      // The pre-increment makes the first poll call 1. Poll k is therefore stamped TickTime(k) and
      // gives signal 10 the value k. The counter is atomic so the test can load() it while calls
      // are being served.
      const int call = ++polls_;
      // Two samples per poll. Signal 10 is active with value = call number and filtered value 0.5.
      // Signal 41 is inactive with value 3 and filtered value 3. The API names them "/signals/10"
      // and "/signals/41".
      return std::vector<resources::FilteredSample>{
          resources::NewFilteredSample(resources::NewSample(10, TickTime(call), true, static_cast<float>(call)), 0.5F),
          resources::NewFilteredSample(resources::NewSample(41, TickTime(call), false, 3), 3)};
    };
  }

  // Counts every call of signalSamples: ticks of any open stream as well as ListSamples calls.
  std::atomic<int> polls_{0};
};

// The client writes one request and reads one answer per tick. Each answer drains a buffer that
// holds only the group of the tick just made.
TEST_F(SampleCallsTest, ClientAskingEveryTickGetsOneGroupPerAnswer) {
  auto context = Context();
  auto stream = stub_->WatchSamples(context.get());
  // Waits until the call has started its ticker, so the hand-made ticks below reach this stream.
  ASSERT_TRUE(ticker_->WaitForStarted(1));
  EXPECT_EQ(ticker_->Period(), std::chrono::milliseconds(100));

  pb::WatchSamplesResponse answer;
  // Asked before the first tick: an empty answer.
  ASSERT_TRUE(stream->Write(pb::WatchSamplesRequest()));
  // Each request gets exactly one answer, so this Read pairs with the Write above it.
  ASSERT_TRUE(stream->Read(&answer));
  EXPECT_EQ(answer.sample_groups_size(), 0);

  for (int k = 1; k <= 5; ++k) {
    // One Tick causes one poll, which adds one group to the stream's buffer.
    ticker_->Tick(TickTime(k));
    ASSERT_TRUE(stream->Write(pb::WatchSamplesRequest()));
    ASSERT_TRUE(stream->Read(&answer));
    ASSERT_EQ(answer.sample_groups_size(), 1);
    const pb::SampleGroup& group = answer.sample_groups(0);
    EXPECT_EQ(TickOf(group), k);
    ASSERT_EQ(group.samples_size(), 2);
    EXPECT_EQ(group.samples(0).signal_name(), "/signals/10");
    // The value is k because tick k caused the k-th call of the fake poll.
    EXPECT_FLOAT_EQ(group.samples(0).value(), static_cast<float>(k));
    EXPECT_FLOAT_EQ(group.samples(0).filtered_value(), 0.5F);
    EXPECT_TRUE(group.samples(0).active());
    EXPECT_EQ(group.samples(1).signal_name(), "/signals/41");
  }

  // The client closes its side: the call and the sampling end.
  ::thraxel::testing::LogCapture log;
  // WritesDone closes only the client's sending side. The handler's next read of the stream then
  // fails.
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_FALSE(stream->Read(&answer));
  EXPECT_TRUE(stream->Finish().ok());
  ASSERT_TRUE(ticker_->WaitForStopped(1));
  // That failed read is logged once as an error, even though the call itself finishes OK.
  EXPECT_EQ(log.Count("Error receiving stream: "), 1U);
}

// Without requests the buffer keeps filling. The tick counts at which it halves follow from the
// bound of 51 tested in SampleBufferTest.
TEST_F(SampleCallsTest, ClientThatWaitsGetsAThinnedSeriesOverTheWholeTime) {
  ::thraxel::testing::LogCapture log;
  auto context = Context();
  auto stream = stub_->WatchSamples(context.get());
  ASSERT_TRUE(ticker_->WaitForStarted(1));

  // 10 s without asking: the buffer reaches 51 groups at tick 51, is halved
  // before ticks 52 and 78 and ends with 48 groups.
  for (int k = 1; k <= 100; ++k) {
    ticker_->Tick(TickTime(k));
    // At tick 51 the buffer holds exactly its bound, so no thinning has happened yet.
    if (k == 51) {
      EXPECT_EQ(log.Count(kThinned), 0U);
    }
    // Adding the 52nd group first halves the 51 groups to 25 (ticks 2, 4, ..., 50) and then
    // appends 52, which gives one log line.
    if (k == 52) {
      EXPECT_EQ(log.Count(kThinned), 1U);
    }
  }
  // The second halving comes before tick 78. The 51 groups (25 even ticks, 52, then 53..77) become
  // 25, then 78 is added.
  EXPECT_EQ(log.Count(kThinned), 2U);

  pb::WatchSamplesResponse answer;
  ASSERT_TRUE(stream->Write(pb::WatchSamplesRequest()));
  ASSERT_TRUE(stream->Read(&answer));
  // 48 = the 25 kept by the second halving + tick 78 + the 22 ticks 79..100.
  ASSERT_EQ(answer.sample_groups_size(), 48);
  std::vector<int64_t> ticks;
  for (const auto& group : answer.sample_groups()) ticks.push_back(TickOf(group));
  // Twice halved: every 4th of the oldest, every 2nd of the middle part, all of
  // the newest; in order, the newest last.
  std::vector<int64_t> expected;
  // The first halving kept 2, 4, ..., 50, and the second kept every 2nd of those, giving 4, 8,
  // ..., 48 (12 groups).
  for (int k = 4; k <= 48; k += 4) expected.push_back(k);
  // Tick 52 sat at position 26 of the second halving and was kept. Of 53..77 (positions 27..51)
  // only the even positions survived: 54, 56, ..., 76.
  for (int k = 52; k <= 76; k += 2) expected.push_back(k);
  // Tick 78 arrived right after the second halving, and 79..100 never reached the bound, so all of
  // them are kept.
  for (int k = 78; k <= 100; ++k) expected.push_back(k);
  EXPECT_EQ(ticks, expected);
  // Each group keeps the samples of its own poll.
  EXPECT_FLOAT_EQ(answer.sample_groups(0).samples(0).value(), 4);

  // The buffer was emptied by the answer.
  ASSERT_TRUE(stream->Write(pb::WatchSamplesRequest()));
  ASSERT_TRUE(stream->Read(&answer));
  EXPECT_EQ(answer.sample_groups_size(), 0);
  // Cancelling ends the call and its ticker. The status is not checked here because a cancelled
  // call ends as CANCELLED (see the next test).
  context->TryCancel();
  stream->Finish();
}

// Each WatchSamples call runs its own ticker. Cancelling one call must stop only that ticker.
TEST_F(SampleCallsTest, CancelEndsTheCallAndTheSampling) {
  auto first = Context();
  auto second = Context();
  auto cancelled = stub_->WatchSamples(first.get());
  auto open = stub_->WatchSamples(second.get());
  ASSERT_TRUE(ticker_->WaitForStarted(2));

  first->TryCancel();
  EXPECT_EQ(cancelled->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(ticker_->WaitForStopped(1));
  // Exactly one ticker is still running: the one of the call that stays open.
  EXPECT_EQ(ticker_->Running(), 1U);

  // The other stream goes on.
  ticker_->Tick(TickTime(1));
  // Only the open stream polled, so a single tick gave a single poll.
  EXPECT_EQ(polls_.load(), 1);
  pb::WatchSamplesResponse answer;
  ASSERT_TRUE(open->Write(pb::WatchSamplesRequest()));
  ASSERT_TRUE(open->Read(&answer));
  EXPECT_EQ(answer.sample_groups_size(), 1);

  second->TryCancel();
  open->Finish();
  ASSERT_TRUE(ticker_->WaitForStopped(2));
}

TEST_F(SampleCallsTest, FailedPollIsLoggedAndGivesAnEmptyGroup) {
  ::thraxel::testing::LogCapture log;
  // The poll is replaced before the call starts, so the tick below fails.
  manager_->signalSamples = []() -> Result<std::vector<resources::FilteredSample>> { return Error("core busy"); };
  auto context = Context();
  auto stream = stub_->WatchSamples(context.get());
  ASSERT_TRUE(ticker_->WaitForStarted(1));
  ticker_->Tick(TickTime(1));
  EXPECT_EQ(log.Count("core busy"), 1U);
  pb::WatchSamplesResponse answer;
  ASSERT_TRUE(stream->Write(pb::WatchSamplesRequest()));
  ASSERT_TRUE(stream->Read(&answer));
  // A failed poll still adds a group, just with no samples, so the client can tell that the tick
  // happened.
  ASSERT_EQ(answer.sample_groups_size(), 1);
  EXPECT_EQ(answer.sample_groups(0).samples_size(), 0);
  context->TryCancel();
  stream->Finish();
}

// ListSamples polls the core once per call instead of using a ticker.
TEST_F(SampleCallsTest, ListSamplesAnswersTheLatestOrTheCoreError) {
  pb::ListSamplesResponse answer;
  ASSERT_TRUE(stub_->ListSamples(Context().get(), pb::ListSamplesRequest(), &answer).ok());
  ASSERT_EQ(answer.sample_group().samples_size(), 2);
  EXPECT_FLOAT_EQ(answer.sample_group().samples(0).filtered_value(), 0.5F);
  // The fake stamps samples near 1 000 000 s. A group time above this bound therefore does not
  // come from the samples and is not a zero time.
  EXPECT_GT(answer.sample_group().group_time().seconds(), 1700000000);  // now, not a zero time
  // A single latest group is answered, so there is never a next page.
  EXPECT_EQ(answer.next_page_token(), "");

  manager_->signalSamples = []() -> Result<std::vector<resources::FilteredSample>> { return Error("core busy"); };
  // The core's error message is what the client gets as the call's outcome.
  EXPECT_EQ(Outcome(stub_->ListSamples(Context().get(), pb::ListSamplesRequest(), &answer)), "core busy");
}

// Samples are written one after another. A refused sample ends the call with its error, and the
// samples after it are never written.
TEST_F(SampleCallsTest, WriteExternalSamplesStopsAtTheFirstRefusal) {
  const auto sample = [](const std::string& signal, float value) {
    pb::Sample s;
    s.set_signal_name(signal);
    s.mutable_sample_time()->set_seconds(1000);
    s.set_active(true);
    s.set_value(value);
    s.set_filtered_value(-1);  // ignored
    return s;
  };
  // Case 1: the raw sample is written, the user signal is refused, and the unknown one is never
  // tried. Case 2: the bare number "20" is accepted as a raw signal, and the unknown one stops the
  // call before the third sample.
  const struct {
    const char* what;
    std::vector<pb::Sample> samples;
    std::string outcome;
    std::vector<float> written;
  } cases[] = {
      {"raw, user, unknown",
       {sample("/signals/10", 1), sample("/signals/11", 2), sample("/signals/99", 3)},
       "the sample signal_name field should match the raw_signal_name of the input, not the signal_name field",
       {1}},
      {"raw (bare number), unknown, raw",
       {sample("20", 4), sample("/signals/99", 5), sample("/signals/10", 6)},
       "the sample signal_name does not exist",
       {4}},
      {"all raw", {sample("/signals/10", 7), sample("/signals/20", 8)}, "OK", {7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The count taken next is the baseline, so the comparison works whether or not Reset clears
    // the written samples.
    manager_->Reset();
    const std::size_t before = manager_->writtenSamples().size();
    pb::WriteExternalSamplesRequest request;
    for (const auto& s : c.samples) *request.add_samples() = s;
    pb::WriteExternalSamplesResponse answer;
    EXPECT_EQ(Outcome(stub_->WriteExternalSamples(Context().get(), request, &answer)), c.outcome);
    const auto written = manager_->writtenSamples();
    std::vector<float> values;
    // Only the values written during this case are compared, in the order they were written.
    for (std::size_t i = before; i < written.size(); ++i) values.push_back(written[i].Value());
    EXPECT_EQ(values, c.written);
  }
  const auto written = manager_->writtenSamples();
  ASSERT_FALSE(written.empty());
  // The sample time of 1000 s and the active flag reach the manager unchanged.
  EXPECT_EQ(written.front().Timestamp(), resources::FromUnixTime(1000, 0));
  EXPECT_TRUE(written.front().Active());
}

}  // namespace
}  // namespace thraxel::apis::v1::testing
