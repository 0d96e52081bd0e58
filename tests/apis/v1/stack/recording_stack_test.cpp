// Recording and reading tests, and the input transformations, through the API
// over the real core manager and services: a whole test from the recorder to
// its deletion, and bad requests that must leave every stored test and the
// saved configuration as they were.
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stack_fixture.h"

namespace thraxel::apis::v1::testing {
namespace {

using namespace std::chrono_literals;

// Fixture helpers that wrap the recorder and test calls. Each one checks the call outcome with
// EXPECT or ASSERT and hands back the answer itself, so a failed call shows up as a test failure
// plus an empty message.
class RecordingStackTest : public StackTest {
 protected:
  // The mask built from paths limits the update to the named fields; fields left out of paths keep
  // their stored values, whatever values holds for them.
  pb::TestRecorder UpdateRecorder(const pb::TestRecorder& values, std::initializer_list<const char*> paths) {
    pb::UpdateTestRecorderRequest request;
    *request.mutable_test_recorder() = values;
    *request.mutable_mask() = Mask(paths);
    pb::TestRecorder answer;
    EXPECT_EQ(Outcome(Call(&Stub::UpdateTestRecorder, request, &answer)), "OK");
    return answer;
  }

  pb::TestRecorder Recorder() {
    pb::TestRecorder recorder;
    EXPECT_EQ(Outcome(Call(&Stub::GetTestRecorder, pb::GetTestRecorderRequest(), &recorder)), "OK");
    return recorder;
  }

  // Takes one manual sample and waits until the recorder counts it.
  void TakeSample() {
    // The count is read before sampling, so the wait below looks for exactly one more sample than
    // there was.
    const int before = Recorder().manual_samples_count();
    pb::TakeSampleTestRecorderResponse taken;
    ASSERT_EQ(Outcome(Call(&Stub::TakeSampleTestRecorder, pb::TakeSampleTestRecorderRequest(), &taken)), "OK");
    ASSERT_TRUE(Eventually([&] { return Recorder().manual_samples_count() == before + 1; }));
    // Manual samples are at least 100 ms apart.
    std::this_thread::sleep_for(110ms);
  }

  // Waits until the recorder has samples of the boards to take.
  void WaitForData() {
    // A call that fails counts as "not yet" rather than as a failure, so the wait also covers the
    // time before the board's samples reach the recorder.
    ASSERT_TRUE(Eventually([&] {
      pb::ListSamplesResponse samples;
      return Call(&Stub::ListSamples, pb::ListSamplesRequest(), &samples).ok() &&
             samples.sample_group().samples_size() > 0;
    }));
  }

  // Returns the saved test's name, which the test later uses for GetTest, paging and deletion; a
  // failed call gives an empty name.
  std::string Save() {
    pb::SaveTestRecorderResponse saved;
    EXPECT_EQ(Outcome(Call(&Stub::SaveTestRecorder, pb::SaveTestRecorderRequest(), &saved)), "OK");
    return saved.test_name();
  }

  // One page of a test's rows.
  std::string Page(const std::string& test, bool continuous, int size, const std::string& token,
                   pb::ListTestSamplesResponse* page) {
    pb::ListTestSamplesRequest request;
    request.set_test_name(test);
    request.set_continuous_recording(continuous);
    request.set_page_size(size);
    request.set_page_token(token);
    // The page is cleared first so that groups or a token from an earlier call can't survive a
    // refused call and be mistaken for its answer.
    page->Clear();
    return Outcome(Call(&Stub::ListTestData, request, page));
  }

  // All manual rows of a test, two per page; their group times.
  std::vector<int64_t> ManualRows(const std::string& test) {
    std::vector<int64_t> rows;
    std::string token;
    // Counts pages so that a token that never empties stops the loop after 100 pages instead of
    // hanging.
    int pages = 0;
    do {
      pb::ListTestSamplesResponse page;
      EXPECT_EQ(Page(test, false, 2, token, &page), "OK");
      // An empty page ends the loop even if it still carries a token.
      if (page.sample_groups_size() == 0) break;
      for (const pb::SampleGroup& group : page.sample_groups()) rows.push_back(Nanos(group.group_time()));
      token = page.next_page_token();
    } while (!token.empty() && ++pages < 100);
    return rows;
  }

  pb::ListTestsResponse ListTests() {
    pb::ListTestsResponse tests;
    EXPECT_EQ(Outcome(Call(&Stub::ListTests, pb::ListTestsRequest(), &tests)), "OK");
    return tests;
  }
};

// Records one test end to end, then a second one, reads both back, sends bad requests and finally
// deletes the first test.
TEST_F(RecordingStackTest, AWholeTestFromTheRecorderToItsDeletion) {
  const std::string board = AddSimulatedBoard();
  // Recording starts only once the board has samples, so that each manual row holds the board's
  // samples.
  WaitForData();

  pb::TestRecorder values;
  values.set_title("hover run");
  values.set_is_continuous_recording(true);
  const pb::TestRecorder recording = UpdateRecorder(values, {"title", "is_continuous_recording"});
  EXPECT_EQ(recording.title(), "hover run");
  EXPECT_TRUE(recording.is_continuous_recording());
  // A segment exists while continuous recording is on.
  EXPECT_TRUE(recording.has_segment());
  for (int k = 0; k < 3; ++k) TakeSample();
  values.set_is_continuous_recording(false);
  const pb::TestRecorder stopped = UpdateRecorder(values, {"is_continuous_recording"});
  EXPECT_FALSE(stopped.is_continuous_recording());
  // Switching continuous recording off closes the open segment, which then appears in
  // continuous_segments.
  EXPECT_FALSE(stopped.has_segment());
  ASSERT_EQ(stopped.continuous_segments_size(), 1);
  const std::string name = Save();
  ASSERT_TRUE(name.starts_with("/tests/")) << name;
  EXPECT_EQ(Recorder().manual_samples_count(), 0) << "saving starts a new test";

  // A second test, with one sample, to page with the first one's token.
  values.set_title("other");
  // Only the title is in the mask; is_continuous_recording stays off from the update above.
  UpdateRecorder(values, {"title"});
  TakeSample();
  // The second test's name lets the bad-token case send the first test's token to a different
  // test.
  const std::string other = Save();

  const pb::ListTestsResponse listed = ListTests();
  ASSERT_EQ(listed.tests_size(), 2);
  pb::GetTestRequest get;
  get.set_name(name);
  pb::Test test;
  ASSERT_EQ(Outcome(Call(&Stub::GetTest, get, &test)), "OK");
  EXPECT_EQ(test.name(), name);
  EXPECT_EQ(test.title(), "hover run");
  EXPECT_EQ(test.manual_samples_count(), 3);
  EXPECT_EQ(test.continuous_segments_size(), 1);
  ASSERT_GE(test.boards_size(), 1);
  EXPECT_EQ(test.boards(0).path(), board);
  EXPECT_EQ(test.inputs_size(), 11);
  bool sameAsListed = false;
  for (const pb::Test& t : listed.tests()) {
    // The entry from ListTests must equal the GetTest answer field for field.
    if (t.name() == name) sameAsListed = google::protobuf::util::MessageDifferencer::Equals(t, test);
  }
  EXPECT_TRUE(sameAsListed);

  // The manual rows, two a page, in time order, each holding the board's samples.
  pb::ListTestSamplesResponse page;
  ASSERT_EQ(Page(name, false, 2, "", &page), "OK");
  ASSERT_EQ(page.sample_groups_size(), 2);
  // rows_count counts every manual row of the test (3), while this page holds only two of them.
  EXPECT_EQ(page.rows_count(), 3u);
  EXPECT_GT(page.sample_groups(0).samples_size(), 0);
  // The first test's continuation token; it is used later both for the refused cross-test read and
  // to confirm that it still works afterwards.
  const std::string token = page.next_page_token();
  ASSERT_FALSE(token.empty());
  const std::vector<int64_t> rows = ManualRows(name);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));

  // The continuous segment, once generated.
  pb::ListTestSamplesResponse continuous;
  // The continuous segment's rows appear some time after saving, so the read is polled; a page
  // size of 0 is sent here.
  ASSERT_TRUE(Eventually([&] {
    return Page(name, true, 0, "", &continuous) == "OK" && continuous.sample_groups_size() > 0;
  })) << Page(name, true, 0, "", &continuous);
  // One page holds every continuous row here, so the total matches the groups returned.
  EXPECT_EQ(continuous.rows_count(), static_cast<uint64_t>(continuous.sample_groups_size()));

  // Bad requests: clear errors, nothing stored changes.
  struct Case {
    const char* what;
    std::string test;
    std::string token;
    std::string outcome;
  };
  const std::string unknown = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Each case pairs a bad name or token with the exact error text the service must give.
  const std::vector<Case> cases = {
      {"a token that is not base64", name, "*** not base64 ***", "illegal base64 data at input byte 0"},
      {"base64 that is not a token", name, "__8=", "unable to decode page token: invalid encoding"},
      {"another test's token", other, token, "invalid token provided"},
      {"a test name without the prefix", "tests/" + unknown, "", "test name of incorrect format"},
      {"not a UUID", "/tests/not-a-uuid", "", "unable to find requested benchmark with uuid: not-a-uuid"},
      {"an unknown test", "/tests/" + unknown, "", "unable to find requested benchmark with uuid: " + unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Page(c.test, false, 2, c.token, &page), c.outcome);
  }
  for (const std::string& bad : std::vector<std::string>{"/tests/not-a-uuid", "/tests/" + unknown, "tests/x"}) {
    SCOPED_TRACE(bad);
    // "tests/x" lacks the leading slash, so it fails the format check; the others drop the
    // 7-character "/tests/" prefix, e.g. "/tests/not-a-uuid" gives "not-a-uuid".
    const std::string expected = bad == "tests/x" ? "test name of incorrect format"
                                                  : "unable to find requested benchmark with uuid: " + bad.substr(7);
    get.set_name(bad);
    EXPECT_EQ(Outcome(Call(&Stub::GetTest, get, &test)), expected);
    pb::DeleteTestRequest remove;
    remove.set_name(bad);
    google::protobuf::Empty empty;
    // For a well-formed name, delete gives a different message from get.
    EXPECT_EQ(Outcome(Call(&Stub::DeleteTest, remove, &empty)),
              bad == "tests/x" ? "test name of incorrect format" : "could not find benchmark at given path");
  }
  // listed was taken before the bad requests, so equality shows that none of them changed a stored
  // test.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(listed, ListTests())) << "the stored tests changed";
  EXPECT_EQ(ManualRows(name), rows);
  EXPECT_EQ(ManualRows(other).size(), 1u);
  // After the refusals, the first token still reads on to the second page, which holds only the
  // third of the three rows.
  ASSERT_EQ(Page(name, false, 2, token, &page), "OK") << "the good token still reads on";
  EXPECT_EQ(page.sample_groups_size(), 1);

  pb::DeleteTestRequest remove;
  remove.set_name(name);
  google::protobuf::Empty empty;
  ASSERT_EQ(Outcome(Call(&Stub::DeleteTest, remove, &empty)), "OK");
  const pb::ListTestsResponse left = ListTests();
  ASSERT_EQ(left.tests_size(), 1);
  EXPECT_EQ(left.tests(0).name(), other);
  get.set_name(name);
  // Once deleted, the test is reported the same way as an unknown UUID.
  EXPECT_EQ(Outcome(Call(&Stub::GetTest, get, &test)),
            "unable to find requested benchmark with uuid: " + name.substr(7));
  // Deleting one test leaves the other test's rows in place.
  EXPECT_EQ(ManualRows(other).size(), 1u);
}

// Builds a transformation named "/transformations/" plus id, with a fixed alias, unit and a system
// range of -100 to 100, and with formula inputs in the given order.
pb::InputTransformation Transformation(const std::string& id, const std::string& formula,
                                       std::vector<std::string> inputs) {
  pb::InputTransformation t;
  t.set_transformation_name("/transformations/" + id);
  t.set_alias("calibrated " + id);
  t.set_custom_unit_symbol("gf");
  t.set_min_system_cutoff(-100);
  t.set_max_system_cutoff(100);
  t.set_calibration_formula(formula);
  for (const std::string& input : inputs) t.add_calibration_formula_inputs(input);
  return t;
}

TEST_F(RecordingStackTest, ARefusedTransformationSetLeavesTheSavedSetAsItWas) {
  SetDeveloper(false);  // the internal transformations are listed to developers only
  // The listing is compared whole with MessageDifferencer, including after Restart, so any field
  // that varies between starts has to be cleared here.
  auto list = [&] {
    pb::ListInputTransformationsResponse listed;
    EXPECT_EQ(Outcome(Call(&Stub::ListInputTransformations, pb::ListInputTransformationsRequest(), &listed)), "OK");
    // Signals are numbered anew by every start.
    for (auto& t : *listed.mutable_input_transformations()) t.clear_signal_name();
    return listed;
  };
  // Sends the whole set in one request and returns only the outcome text.
  auto update = [&](const std::vector<pb::InputTransformation>& set) {
    pb::UpdateInputTransformationsRequest request;
    for (const auto& t : set) *request.add_input_transformations() = t;
    pb::UpdateInputTransformationsResponse response;
    return Outcome(Call(&Stub::UpdateInputTransformations, request, &response));
  };

  const pb::InputTransformation good =
      Transformation("GOOD1", "a * 2 + b", {"/boards/simulated_1/inputs/1", "/boards/simulated_1/inputs/2"});
  ASSERT_EQ(update({good}), "OK");
  const pb::ListInputTransformationsResponse saved = list();
  ASSERT_EQ(saved.input_transformations_size(), 1);
  const pb::InputTransformation& stored = saved.input_transformations(0);
  EXPECT_EQ(stored.transformation_name(), "/transformations/GOOD1");
  EXPECT_EQ(stored.calibration_formula(), "a * 2 + b");
  ASSERT_EQ(stored.calibration_formula_inputs_size(), 2);
  EXPECT_EQ(stored.calibration_formula_inputs(1), "/boards/simulated_1/inputs/2");
  // The service stamps a create time on the stored transformation.
  EXPECT_TRUE(stored.has_create_time());

  struct Case {
    const char* what;
    std::vector<pb::InputTransformation> set;
    std::string outcomePrefix;
  };
  // The first and third cases also contain the valid transformation, so a refusal must not save
  // even the valid part. The empty prefix in the second case matches any text, so that case only
  // checks that the request is refused.
  const std::vector<Case> cases = {
      {"a formula that does not parse", {good, Transformation("BAD1", "a * (2", {})}, "formula a * (2 parse error: "},
      {"a formula input that is no name", {Transformation("BAD2", "a", {"nonsense"})}, ""},
      {"the same identifier twice", {good, good}, "duplicate transformation id found: GOOD1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string outcome = update(c.set);
    EXPECT_NE(outcome, "OK");
    EXPECT_TRUE(outcome.starts_with(c.outcomePrefix)) << outcome;
    // After each refusal the listing must still equal the set saved before.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(saved, list())) << list().DebugString();
  }

  // After the restart the listing comes from the saved configuration, so it shows whether the
  // refusals left that saved configuration untouched; developer mode is set again before listing.
  Restart();
  SetDeveloper(false);
  const pb::ListInputTransformationsResponse restored = list();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(saved, restored)) << restored.DebugString();
}

}  // namespace
}  // namespace thraxel::apis::v1::testing
