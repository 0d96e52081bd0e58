// Input transformations through the API, against the real transformations
// manager and configuration file: the set replaced whole or not at all, the
// watch stream, and calibrations by identifier.
#include <vector>

#include "handlers_fixture.h"
#include "resources/input_names.h"

namespace thraxel::apis::v1::testing {
namespace {

using Stub = pb::Thraxel::Stub;
using TransformationCallsTest = HandlersTest;

// Exercises the input-transformation calls through the HandlersTest stub. Transformation builds
// one request entry from an identifier, a formula and inputs. Replace sends a whole list through
// UpdateInputTransformations, List reads the set back through the API, and Stored reads the
// identifiers held in the manager's configuration. Together they let each test compare what a
// client sees with what was kept, and show that every rejected replacement leaves both views
// untouched. The watch test reads the opening set from a server stream before making a change, and
// the calibration test switches the manager's load result between calls.
pb::InputTransformation Transformation(const std::string& id, const std::string& formula,
                                       std::vector<std::string> inputs = {}) {
  pb::InputTransformation message;
  // Stored later yields only the identifier, e.g. "B" for "/transformations/B".
  message.set_transformation_name("/transformations/" + id);
  message.set_alias("alias " + id);
  message.set_input_type(pb::InputType(3));
  message.set_calibration_formula(formula);
  // Every entry gets cutoffs of -10 and 10; the first test reads 10 back as max_system_cutoff.
  message.set_min_system_cutoff(-10);
  message.set_max_system_cutoff(10);
  for (auto& input : inputs) message.add_calibration_formula_inputs(std::move(input));
  return message;
}

// Keeps list order, so a test can check order as well as contents.
std::vector<std::string> Names(const google::protobuf::RepeatedPtrField<pb::InputTransformation>& list) {
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t.transformation_name());
  return names;
}

class TransformationCalls : public TransformationCallsTest {
 protected:
  grpc::Status Replace(std::vector<pb::InputTransformation> list) {
    pb::UpdateInputTransformationsRequest request;
    for (auto& t : list) *request.add_input_transformations() = std::move(t);
    pb::UpdateInputTransformationsResponse response;
    return Call(&Stub::UpdateInputTransformations, request, &response);
  }

  pb::ListInputTransformationsResponse List() {
    pb::ListInputTransformationsResponse response;
    // A failed list call fails the test non-fatally and still returns a response, empty in that
    // case.
    EXPECT_TRUE(Call(&Stub::ListInputTransformations, pb::ListInputTransformationsRequest(), &response).ok());
    return response;
  }

  std::vector<std::string> Stored() {
    std::vector<std::string> ids;
    // Reads the manager's configuration directly, not through the API, to show the change was
    // stored and not merely echoed.
    for (const auto& t : manager_->Config().InputTransformations()) ids.push_back(t.ID());
    return ids;
  }
};

TEST_F(TransformationCalls, ASetIsReplacedWholeAndListedBackInOrder) {
  // B comes before A, so the listing must keep request order rather than sort by name.
  ASSERT_TRUE(Replace({Transformation("B", "a * 2", {"/boards/COM3/inputs/1"}), Transformation("A", "1.5")}).ok());
  const auto listed = List();
  ASSERT_EQ(Names(listed.input_transformations()),
            (std::vector<std::string>{"/transformations/B", "/transformations/A"}));
  const pb::InputTransformation& b = listed.input_transformations(0);
  EXPECT_EQ(b.alias(), "alias B");
  EXPECT_EQ(b.input_type(), pb::InputType(3));
  EXPECT_EQ(b.calibration_formula(), "a * 2");
  ASSERT_EQ(b.calibration_formula_inputs_size(), 1);
  EXPECT_EQ(b.calibration_formula_inputs(0), "/boards/COM3/inputs/1");
  EXPECT_EQ(b.max_system_cutoff(), 10);
  // A prefix test: rfind with position 0 returns 0 only when the name begins with "/signals/".
  EXPECT_EQ(b.signal_name().rfind("/signals/", 0), 0U);
  EXPECT_GT(b.create_time().seconds(), 0);  // chosen when the client leaves it out
  // Each entry gets its own signal name.
  EXPECT_NE(b.signal_name(), listed.input_transformations(1).signal_name());
  EXPECT_EQ(Stored(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(List().SerializeAsString(), listed.SerializeAsString());  // listing changes nothing

  // An empty list removes them all.
  ASSERT_TRUE(Replace({}).ok());
  EXPECT_EQ(List().input_transformations_size(), 0);
  EXPECT_TRUE(Stored().empty());
}

TEST_F(TransformationCalls, ABadEntryChangesNothing) {
  ASSERT_TRUE(Replace({Transformation("A", "a + 1", {"/boards/COM3/inputs/1"})}).ok());
  // A serialized snapshot of the valid state; after every bad case, List must return these exact
  // bytes.
  const std::string before = List().SerializeAsString();

  pb::InputTransformation badName = Transformation("C", "1");
  // Drops the "/transformations/" prefix, so the name alone is malformed.
  badName.set_transformation_name("C");
  struct Case {
    const char* what;
    std::vector<pb::InputTransformation> list;
    std::string error;
  };
  // Most cases pair a valid B with the bad entry. Since only A may be stored afterwards, B must be
  // dropped together with the bad one.
  const std::vector<Case> cases = {
      {"a formula that does not parse",
       {Transformation("B", "2"), Transformation("C", "a +* b", {"/boards/COM3/inputs/1"})},
       "formula a +* b parse error: "},
      {"a name that is no transformation name",
       {Transformation("B", "2"), badName},
       "transformation name of incorrect format"},
      {"a formula input that is no input or transformation name",
       {Transformation("B", "a", {"nonsense"})},
       resources::InputNameToSignalSource("nonsense").Message()},
      {"the same identifier twice",
       {Transformation("B", "1"), Transformation("B", "2")},
       "duplicate transformation id found: B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const grpc::Status status = Replace(c.list);
    // Every rejection reaches the client as UNKNOWN.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    // Only the start of the message is compared, so parse details after the prefix are not pinned.
    EXPECT_EQ(status.error_message().rfind(c.error, 0), 0U) << status.error_message();
    EXPECT_EQ(List().SerializeAsString(), before);
    EXPECT_EQ(Stored(), std::vector<std::string>{"A"});
  }
  EXPECT_TRUE(log_.Contains("/transformations/B"));  // each entry's name is logged as it is converted
}

TEST_F(TransformationCalls, WatchSendsTheSetAtOnceThenEachChangeAndEndsWhenTheClientCancels) {
  ASSERT_TRUE(Replace({Transformation("A", "1")}).ok());
  grpc::ClientContext context;
  SetDeadline(context);
  auto reader = stub_->WatchInputTransformations(&context, pb::WatchInputTransformationsRequest());
  pb::WatchInputTransformationsResponse message;
  // The first Read delivers the current set without any change having been made.
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_EQ(Names(message.input_transformations()), std::vector<std::string>{"/transformations/A"});

  // Keeps A and adds B; the next message carries the whole new set, not only B.
  ASSERT_TRUE(Replace({Transformation("A", "1"), Transformation("B", "2")}).ok());
  ASSERT_TRUE(reader->Read(&message));  // the next message is the change, not the opening set again
  EXPECT_EQ(Names(message.input_transformations()),
            (std::vector<std::string>{"/transformations/A", "/transformations/B"}));

  // No subscription has ended while this stream is still open.
  EXPECT_EQ(manager_->TransformationSubscriptionsEnded(), 0);
  // The server may end its subscription after Finish returns, hence the WaitUntil below.
  context.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(WaitUntil([&] { return manager_->TransformationSubscriptionsEnded() == 1; }));
}

TEST_F(TransformationCalls, CalibrationsAreLoadedByIdentifierAndTheirErrorsReachTheClient) {
  pb::LoadTransformationFromIDRequest request;
  request.set_calibration_id("AB123");
  pb::LoadTransformationFromIDResponse response;
  ASSERT_TRUE(Call(&Stub::LoadTransformationFromID, request, &response).ok());
  // Makes later loads fail with this error; the call with AB123 ran before this and succeeded.
  manager_->SetLoadZelkorResult(Error("calibration not found"));
  request.set_calibration_id("ZZ999");
  EXPECT_FAILS_WITH(Call(&Stub::LoadTransformationFromID, request, &response), "calibration not found");
  // Both identifiers reach the manager in call order, the failed one included.
  EXPECT_EQ(manager_->LoadedCalibrations(), (std::vector<std::string>{"AB123", "ZZ999"}));
}

}  // namespace
}  // namespace thraxel::apis::v1::testing
