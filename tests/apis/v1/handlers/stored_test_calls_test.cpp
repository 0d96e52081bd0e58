// Stored tests through the API: names, paging parameters and page tokens that
// are wrong get a clear error and leave every stored test as it was; a test
// deleted while it is being paged; continuous pages.
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "apis/v1/converters/fakes.h"
#include "handlers_fixture.h"

namespace thraxel::apis::v1::testing {
namespace {

using Stub = pb::Thraxel::Stub;

// Two stored tests: "first" with three manual samples and "second" with one. Tests check that
// failing calls leave both intact.
class StoredTestCallsTest : public HandlersTest {
 protected:
  // Two stored tests: "first" with three manual samples, "second" with one.
  void SetUp() override {
    HandlersTest::SetUp();
    // Skips the samples and saves if the base fixture already failed fatally.
    if (HasFatalFailure()) return;
    for (float value : {1.0F, 2.0F, 3.0F}) TakeOneSample(value);
    first_ = SaveAs("first");
    TakeOneSample(4);
    second_ = SaveAs("second");
    // The names are used to address the stored tests later, so an empty one stops the test here.
    ASSERT_FALSE(first_.empty());
    ASSERT_FALSE(second_.empty());
  }

  // Reads one page of a stored test's rows. A page size of 0 means the default page of 1000 rows,
  // as the "defaults" paging case shows.
  grpc::Status Read(const std::string& name, int pageSize, const std::string& token,
                    pb::ListTestSamplesResponse* page) {
    pb::ListTestSamplesRequest request;
    request.set_test_name(name);
    request.set_page_size(pageSize);
    request.set_page_token(token);
    return Call(&Stub::ListTestData, request, page);
  }

  // The stored tests are all there, with all their rows.
  void ExpectNothingLost() {
    pb::ListTestsResponse listed;
    ASSERT_TRUE(Call(&Stub::ListTests, pb::ListTestsRequest(), &listed).ok());
    ASSERT_EQ(listed.tests_size(), 2);
    EXPECT_EQ(listed.tests(0).name(), first_);
    EXPECT_EQ(listed.tests(1).name(), second_);
    // With the default page size each test's rows fit one page, so a single read counts them all:
    // 3 for first_, 1 for second_.
    for (const auto& [name, rows] : {std::pair{first_, 3}, std::pair{second_, 1}}) {
      pb::ListTestSamplesResponse page;
      ASSERT_TRUE(Read(name, 0, "", &page).ok());
      EXPECT_EQ(page.sample_groups_size(), rows) << name;
    }
  }

  std::string first_, second_;
};

// A name is first checked for the "/tests/<uuid>" format and only then looked up. GetTest,
// ListTestData and DeleteTest must each fail for the same names.
TEST_F(StoredTestCallsTest, TestNamesThatAreWrongOrUnknownFailClearly) {
  struct Case {
    std::string name;
    std::string error;
  };
  // An empty name, a missing leading slash and an extra segment fail the format check. A name with
  // one well-formed part fails the lookup, with that part in the message.
  const std::vector<Case> cases = {
      {"", "test name of incorrect format"},
      {"tests/abc", "test name of incorrect format"},
      {"/tests/a/tests/b", "test name of incorrect format"},
      {"/tests/not-a-uuid", "unable to find requested benchmark with uuid: not-a-uuid"},
      {"/tests/0f8fad5b-d9cb-469f-a165-70867728950e",
       "unable to find requested benchmark with uuid: 0f8fad5b-d9cb-469f-a165-70867728950e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::GetTestRequest get;
    get.set_name(c.name);
    pb::Test test;
    EXPECT_FAILS_WITH(Call(&Stub::GetTest, get, &test), c.error);
    pb::ListTestSamplesResponse page;
    EXPECT_FAILS_WITH(Read(c.name, 0, "", &page), c.error);
    pb::DeleteTestRequest remove;
    remove.set_name(c.name);
    google::protobuf::Empty empty;
    // DeleteTest has its own not-found message. Only the format error is the same for all three
    // calls.
    const std::string deleteError =
        c.error == "test name of incorrect format" ? c.error : "could not find benchmark at given path";
    EXPECT_FAILS_WITH(Call(&Stub::DeleteTest, remove, &empty), deleteError);
  }
  EXPECT_TRUE(log_.Contains("unable to find requested benchmark with uuid: not-a-uuid"));  // GetTest logs its error
  // None of the failed calls touched a stored test.
  ExpectNothingLost();
}

// Uses the plain fixture, so only the fake's listed tests are shown.
TEST_F(HandlersTest, ListedTestsShowInternalTransformationsToDevelopersOnlyAndABrokenTestFailsTheList) {
  auto recorded = std::make_shared<fakes::FakeStoredTest>();
  recorded->title = "recorded";
  auto* user = recorded->snapshot.add_transformations();
  user->mutable_transformation_id()->set_transformation_id("A");
  auto* internal = recorded->snapshot.add_transformations();
  internal->mutable_transformation_id()->set_transformation_id("internal-pt-1-pst-1");
  internal->set_is_internal(true);
  // One listed test with a user transformation "A" and an internal one.
  manager_->SetListedTests({recorded});

  for (const bool developer : {false, true}) {
    SCOPED_TRACE(developer);
    // The developer flag in the manager's state decides whether internal transformations are
    // listed.
    manager_->StateObject().developer = developer;
    pb::ListTestsResponse listed;
    ASSERT_TRUE(Call(&Stub::ListTests, pb::ListTestsRequest(), &listed).ok());
    ASSERT_EQ(listed.tests_size(), 1);
    std::vector<std::string> names;
    // Listed names carry the "/transformations/" prefix in front of the stored id.
    for (const auto& t : listed.tests(0).input_transformations()) names.push_back(t.transformation_name());
    const std::vector<std::string> expected =
        developer ? std::vector<std::string>{"/transformations/A", "/transformations/internal-pt-1-pst-1"}
                  : std::vector<std::string>{"/transformations/A"};
    EXPECT_EQ(names, expected);
  }

  // A formula input stored as neither an input nor a transformation.
  auto broken = std::make_shared<fakes::FakeStoredTest>();
  // A transformation with one empty calibration formula input. Its conversion fails and takes the
  // whole ListTests call with it.
  broken->snapshot.add_transformations()->add_calibration_formula_inputs();
  manager_->SetListedTests({recorded, broken});
  pb::ListTestsResponse listed;
  const grpc::Status status = Call(&Stub::ListTests, pb::ListTestsRequest(), &listed);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_FALSE(status.error_message().empty());
  // The failure is answered as UNKNOWN and also logged with the same message.
  EXPECT_TRUE(log_.Contains(status.error_message()));
}

// The name, step and page size are checked in the handler, in that order. A bad value must fail
// before the manager's LoadTestData is called.
TEST_F(StoredTestCallsTest, PagingParametersAreCheckedBeforeTheManagerIsAsked) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* what;
    std::string name;
    std::optional<google::protobuf::Duration> step;
    int32_t pageSize;
    std::string error;  // empty: reaches the manager
    // What the manager should receive when the parameters pass the checks.
    nanoseconds stepGiven{0};
    int pageSizeGiven = 0;
  };
  auto duration = [](int64_t seconds, int32_t nanos) {
    google::protobuf::Duration d;
    d.set_seconds(seconds);
    d.set_nanos(nanos);
    return d;
  };
  const std::string name = "/tests/unknown";
  const std::string unknown = "unable to find requested benchmark with uuid: unknown";
  // Page size 0 becomes 1000, and 1..10000 pass. A step of 0 passes, and any other step must be at
  // least 1 ms. A step too large for 64-bit nanoseconds is clamped to nanoseconds::max. The last
  // two cases show which error wins when several values are wrong.
  const std::vector<Case> cases = {
      {"defaults", name, std::nullopt, 0, "", nanoseconds(0), 1000},
      {"largest page", name, std::nullopt, 10000, "", nanoseconds(0), 10000},
      {"page too large", name, std::nullopt, 10001, "pageSize parameter must be between 1 and 10000"},
      {"negative page", name, std::nullopt, -1, "pageSize parameter must be between 1 and 10000"},
      {"zero step", name, duration(0, 0), 5, "", nanoseconds(0), 5},
      {"one millisecond", name, duration(0, 1'000'000), 5, "", std::chrono::milliseconds(1), 5},
      {"under a millisecond", name, duration(0, 999'000), 5, "resample parameter must be 1 millisecond or more"},
      {"negative step", name, duration(-1, 0), 5, "resample parameter must be 1 millisecond or more"},
      {"step beyond 64 bits of nanoseconds", name, duration(std::numeric_limits<int64_t>::max(), 0), 5, "",
       nanoseconds::max(), 5},
      {"step far below", name, duration(std::numeric_limits<int64_t>::min(), 0), 5,
       "resample parameter must be 1 millisecond or more"},
      {"bad step before bad page size", name, duration(0, 1), 0, "resample parameter must be 1 millisecond or more"},
      {"bad name before everything", "tests/x", duration(0, 1), -1, "test name of incorrect format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pb::ListTestSamplesRequest request;
    request.set_test_name(c.name);
    if (c.step) *request.mutable_resample_step_duration() = *c.step;
    request.set_page_size(c.pageSize);
    // These fields have fixed values so the test can check that they reach the manager as sent.
    request.set_continuous_segment_index(2);
    request.set_low_pass_filter_cutoff_hz(4.5F);
    request.set_page_token("token");
    manager_->LastLoadTestData();
    // The call recorded just before the request is the reference for "the manager was not asked".
    const LoadTestDataCall before = manager_->LastLoadTestData();
    pb::ListTestSamplesResponse page;
    const grpc::Status status = Call(&Stub::ListTestData, request, &page);
    const LoadTestDataCall call = manager_->LastLoadTestData();
    if (!c.error.empty()) {
      EXPECT_FAILS_WITH(status, c.error);
      EXPECT_EQ(call.pageSize, before.pageSize);  // the manager was not asked
      EXPECT_EQ(call.step, before.step);
      continue;
    }
    // "/tests/unknown" passes the checks but is not stored, so every valid case ends with the
    // manager's lookup error.
    EXPECT_FAILS_WITH(status, unknown);  // the manager's answer
    EXPECT_EQ(call.uuid, "unknown");
    // continuous_recording is not set in the request, so the manager is asked for non-continuous
    // data.
    EXPECT_FALSE(call.continuous);
    EXPECT_EQ(call.segmentIndex, 2);
    EXPECT_EQ(call.step, c.stepGiven);
    EXPECT_EQ(call.pageSize, c.pageSizeGiven);
    EXPECT_EQ(call.token, "token");
    EXPECT_EQ(call.lowPassFilterCutoffHz, 4.5F);
  }
}

TEST_F(StoredTestCallsTest, PageTokensThatAreWrongFailClearlyAndLoseNothing) {
  pb::ListTestSamplesResponse page;
  // A page of 2 over first_'s 3 rows leaves one row and a next page token.
  ASSERT_TRUE(Read(first_, 2, "", &page).ok());
  const std::string firstToken = page.next_page_token();
  ASSERT_FALSE(firstToken.empty());

  struct Case {
    std::string test;
    std::string token;
    std::string error;
  };
  // The token is checked for base64, then for its encoding, then for whether it belongs to the
  // requested test.
  const std::vector<Case> cases = {
      {first_, "*** not base64 ***", "illegal base64 data at input byte 0"},
      {first_, "__8=", "unable to decode page token: invalid encoding"},  // two bytes that are no token
      {second_, firstToken, "invalid token provided"},                    // another test's token
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_FAILS_WITH(Read(c.test, 2, c.token, &page), c.error);
  }
  // The good token still reads the rest.
  ASSERT_TRUE(Read(first_, 2, firstToken, &page).ok());
  EXPECT_EQ(page.sample_groups_size(), 1);
  EXPECT_EQ(page.next_page_token(), "");
  ExpectNothingLost();
}

TEST_F(StoredTestCallsTest, ATestDeletedWhileItIsPagedEndsThePagingWithAnError) {
  pb::ListTestSamplesResponse page;
  ASSERT_TRUE(Read(first_, 2, "", &page).ok());
  ASSERT_FALSE(page.next_page_token().empty());

  pb::DeleteTestRequest remove;
  remove.set_name(first_);
  google::protobuf::Empty empty;
  ASSERT_TRUE(Call(&Stub::DeleteTest, remove, &empty).ok());

  // The uuid is the name without its "/tests/" prefix.
  const std::string uuid = first_.substr(std::string("/tests/").size());
  // The token outlives its test. The read fails on the lookup of the test, not on the token.
  EXPECT_FAILS_WITH(Read(first_, 2, page.next_page_token(), &page),
                    "unable to find requested benchmark with uuid: " + uuid);
  // A second delete of the same test no longer finds it.
  EXPECT_FAILS_WITH(Call(&Stub::DeleteTest, remove, &empty), "could not find benchmark at given path");
  // The other test is untouched.
  pb::ListTestsResponse listed;
  ASSERT_TRUE(Call(&Stub::ListTests, pb::ListTestsRequest(), &listed).ok());
  ASSERT_EQ(listed.tests_size(), 1);
  EXPECT_EQ(listed.tests(0).name(), second_);
  ASSERT_TRUE(Read(second_, 0, "", &page).ok());
  EXPECT_EQ(page.sample_groups_size(), 1);
}

// Saves tests that contain continuous recording, whose rows are generated in the background and
// come only with continuous_recording set.
class ContinuousDataTest : public HandlersTest {
 protected:
  // Records one continuous segment of a few batches and saves it.
  std::string RecordContinuous(const std::string& title) {
    // Recording is switched on through the field mask only for is_continuous_recording. It is
    // switched on after one feed and off again after four more.
    Feed(1);
    pb::UpdateTestRecorderRequest on;
    on.mutable_test_recorder()->set_is_continuous_recording(true);
    on.mutable_mask()->add_paths("is_continuous_recording");
    pb::TestRecorder recorder;
    EXPECT_TRUE(Call(&Stub::UpdateTestRecorder, on, &recorder).ok());
    for (int k = 2; k <= 5; ++k) Feed(static_cast<float>(k));
    // Copying the request keeps the same mask, so only the flag changes.
    pb::UpdateTestRecorderRequest off = on;
    off.mutable_test_recorder()->set_is_continuous_recording(false);
    EXPECT_TRUE(Call(&Stub::UpdateTestRecorder, off, &recorder).ok());
    return SaveAs(title);
  }
};

// A continuous segment's rows are generated in the background after the first request. Until then
// the answers carry no rows.
TEST_F(ContinuousDataTest, PagesArriveOnceGeneratedAndABadSegmentFails) {
  const std::string name = RecordContinuous("continuous");

  pb::ListTestSamplesRequest request;
  request.set_test_name(name);
  request.set_continuous_recording(true);
  pb::ListTestSamplesResponse page;
  // Rows come once the background generation has finished.
  ASSERT_TRUE(WaitUntil([&] {
    page.Clear();
    return Call(&Stub::ListTestData, request, &page).ok() && page.sample_groups_size() > 0;
  }));
  // The row count equals the groups on this page, and there is no next token, so all rows fit one
  // page.
  EXPECT_EQ(page.rows_count(), static_cast<uint64_t>(page.sample_groups_size()));
  EXPECT_EQ(page.next_page_token(), "");
  EXPECT_EQ(page.sample_groups(0).samples(0).signal_name(), "/signals/1");

  // A segment that does not exist: the generation in the background fails,
  // and the next request reports it.
  request.set_continuous_segment_index(5);
  grpc::Status status;
  // A request may still succeed while the generation runs, so the test waits for the first failing
  // answer.
  ASSERT_TRUE(WaitUntil([&] {
    status = Call(&Stub::ListTestData, request, &page);
    return !status.ok();
  }));
  EXPECT_FAILS_WITH(status, "invalid segment index");
}

// Deleting one test while its rows are being generated must end its reads with a lookup error.
// Another test's generation must still finish.
TEST_F(ContinuousDataTest, ATestDeletedWhileItsRowsAreGeneratedFailsClearlyAndSparesTheOthers) {
  const std::string kept = RecordContinuous("kept");
  const std::string deleted = RecordContinuous("deleted");
  pb::ListTestSamplesRequest request;
  request.set_test_name(deleted);
  request.set_continuous_recording(true);
  pb::ListTestSamplesResponse page;
  // This first request starts the generation. It may answer without rows.
  ASSERT_TRUE(Call(&Stub::ListTestData, request, &page).ok());  // starts the generation

  pb::DeleteTestRequest remove;
  remove.set_name(deleted);
  google::protobuf::Empty empty;
  ASSERT_TRUE(Call(&Stub::DeleteTest, remove, &empty).ok());
  const std::string uuid = deleted.substr(std::string("/tests/").size());
  // Once deleted, the test is reported as unknown, even though its generation had already started.
  EXPECT_FAILS_WITH(Call(&Stub::ListTestData, request, &page), "unable to find requested benchmark with uuid: " + uuid);

  request.set_test_name(kept);
  // The kept test still gets its rows from its own generation.
  ASSERT_TRUE(WaitUntil([&] {
    page.Clear();
    return Call(&Stub::ListTestData, request, &page).ok() && page.sample_groups_size() > 0;
  }));
  pb::ListTestsResponse listed;
  ASSERT_TRUE(Call(&Stub::ListTests, pb::ListTestsRequest(), &listed).ok());
  ASSERT_EQ(listed.tests_size(), 1);
  EXPECT_EQ(listed.tests(0).name(), kept);
}

}  // namespace
}  // namespace thraxel::apis::v1::testing
