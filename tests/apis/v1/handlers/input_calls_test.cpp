// Inputs and signals through the API: required fields, mask paths in order,
// the core's refusals reaching the client, conversions, the watch stream.
#include <gtest/gtest.h>

#include "io_fixture.h"
#include "resources/input_names.h"
#include "support/log_capture.h"

namespace thraxel::apis::v1::testing {
namespace {

// Wraps GetInput and UpdateInput so that each call gets its own client context from Context().
class InputCallsTest : public IoCallsTest {
 protected:
  // Sends only the name; the handler must find the board and the input from it.
  grpc::Status Get(const std::string& name, pb::Input* answer) {
    pb::GetInputRequest request;
    request.set_name(name);
    return stub_->GetInput(Context().get(), request, answer);
  }

  grpc::Status Update(const pb::UpdateInputRequest& request, pb::Input* answer) {
    return stub_->UpdateInput(Context().get(), request, answer);
  }
};

// Covers a valid name, an empty one, a board the core lacks, an index the board lacks and an index
// that is not a number; the last message is taken from InputNameToInputID itself, so the case
// follows that parser's wording.
TEST_F(InputCallsTest, GetInputNamesAndRefusals) {
  const struct {
    std::string name;
    std::string outcome;
  } cases[] = {
      {"/boards/sim/inputs/1", "OK"},
      {"", "input name field missing"},
      {"/boards/other/inputs/1", "nil board in given input id"},
      {"/boards/sim/inputs/9", "input not found in board"},
      {"/boards/sim/inputs/one", resources::InputNameToInputID("/boards/sim/inputs/one").Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Input answer;
    EXPECT_EQ(Outcome(Get(c.name, &answer)), c.outcome);
  }
}

// Sets fields directly on the core's input 1 and checks that the conversion carries each one,
// including flags and limits that depend on the input's capabilities.
TEST_F(InputCallsTest, InputCarriesCapabilitiesSignalsAndLimits) {
  auto force = manager_->InputAt(1);
  force->alias = "thrust";
  force->tareOffset = 0.5F;
  force->user->userMin = -3;
  force->user->userMax = 4;
  force->user->hasUserMax = true;
  force->user->systemMin = -50;
  force->user->systemMax = 50;
  force->closed = true;  // a closed input still reports everything

  pb::Input answer;
  ASSERT_TRUE(Get("/boards/sim/inputs/1", &answer).ok());
  EXPECT_EQ(answer.name(), "/boards/sim/inputs/1");
  EXPECT_TRUE(answer.closed());
  EXPECT_EQ(answer.alias(), "thrust");
  EXPECT_EQ(answer.input_type(), pb::InputType::FORCE_FZ);
  EXPECT_TRUE(answer.has_tare());
  EXPECT_FLOAT_EQ(answer.tare_offset(), 0.5F);
  EXPECT_TRUE(answer.has_reverse());
  EXPECT_FALSE(answer.has_integer_divider());
  EXPECT_FALSE(answer.has_enable_switch());
  EXPECT_TRUE(answer.enabled());
  // Input 1's filtered signal is /signals/11 and its raw one is /signals/10.
  EXPECT_EQ(answer.signal_name(), "/signals/11");
  EXPECT_EQ(answer.raw_signal_name(), "/signals/10");
  // The min value is still sent although its has-flag is false: only hasUserMax was set above, so
  // has_min_user_cutoff is false while min_user_cutoff is -3.
  EXPECT_FLOAT_EQ(answer.min_user_cutoff(), -3);
  EXPECT_FLOAT_EQ(answer.max_user_cutoff(), 4);
  EXPECT_FALSE(answer.has_min_user_cutoff());
  EXPECT_TRUE(answer.has_max_user_cutoff());
  EXPECT_FLOAT_EQ(answer.min_system_cutoff(), -50);
  EXPECT_FLOAT_EQ(answer.max_system_cutoff(), 50);
  EXPECT_EQ(answer.display_name(), "");
}

// The checks run in the order input, name, board, mask; each case fills just enough to pass the
// checks before the one it fails.
TEST_F(InputCallsTest, UpdateInputRequiredFieldsComeFirst) {
  const struct {
    const char* what;
    std::function<void(pb::UpdateInputRequest&)> build;
    std::string outcome;
  } cases[] = {
      {"no input", [](auto& r) { *r.mutable_mask() = Mask({"alias"}); }, "input field missing"},
      {"no name", [](auto& r) { r.mutable_input()->set_alias("x"); }, "input name field missing"},
      {"unknown board", [](auto& r) { r.mutable_input()->set_name("/boards/x/inputs/1"); },
       "nil board in given input id"},
      {"no mask", [](auto& r) { r.mutable_input()->set_name("/boards/sim/inputs/1"); }, "mask field missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pb::UpdateInputRequest request;
    c.build(request);
    pb::Input answer;
    EXPECT_EQ(Outcome(Update(request, &answer)), c.outcome);
    // No case may reach the core: a required-field refusal comes before any setter.
    EXPECT_TRUE(manager_->journal.Entries().empty());
  }
}

// One supported path on an input that supports it: the setter it calls and
// what the input reports afterwards.
struct PathCase {
  const char* path;
  int input;
  std::function<void(pb::Input&)> values;
  const char* call;
  std::function<bool(const pb::Input&)> applied;
};

// Each row picks an input that accepts the path: the refusal test below shows that input 1 can be
// neither divided nor disabled and input 2 cannot be reversed, so those paths use inputs 2 and 3.
const PathCase kSupportedPaths[] = {
    {"alias", 1, [](pb::Input& i) { i.set_alias("thrust"); }, "SetAlias(thrust)",
     [](const pb::Input& i) { return i.alias() == "thrust"; }},
    {"enabled", 3, [](pb::Input& i) { i.set_enabled(false); }, "SetEnabled(false)",
     [](const pb::Input& i) { return !i.enabled(); }},
    {"reversed", 1, [](pb::Input& i) { i.set_reversed(true); }, "SetReversed(true)",
     [](const pb::Input& i) { return i.reversed(); }},
    {"integer_divider", 2, [](pb::Input& i) { i.set_integer_divider(4); }, "SetIntegerDivider(4)",
     [](const pb::Input& i) { return i.integer_divider() == 4; }},
    {"min_user_cutoff", 1, [](pb::Input& i) { i.set_min_user_cutoff(-5); }, "SetUserMin(-5)",
     [](const pb::Input& i) { return i.min_user_cutoff() == -5; }},
    {"max_user_cutoff", 1, [](pb::Input& i) { i.set_max_user_cutoff(7); }, "SetUserMax(7)",
     [](const pb::Input& i) { return i.max_user_cutoff() == 7; }},
    {"has_min_user_cutoff", 1, [](pb::Input& i) { i.set_has_min_user_cutoff(true); }, "SetHasUserMin(true)",
     [](const pb::Input& i) { return i.has_min_user_cutoff(); }},
    {"has_max_user_cutoff", 1, [](pb::Input& i) { i.set_has_max_user_cutoff(true); }, "SetHasUserMax(true)",
     [](const pb::Input& i) { return i.has_max_user_cutoff(); }},
};

// Runs the whole table twice; the second pass appends tare_offset, which the handler refuses, to
// show that paths before it are already applied.
TEST_F(InputCallsTest, EachPathAloneThenFollowedByAnUnsupportedOne) {
  for (bool thenUnsupported : {false, true}) {
    for (const auto& c : kSupportedPaths) {
      SCOPED_TRACE(std::string(c.path) + (thenUnsupported ? " then tare_offset" : " alone"));
      // A fresh core for each case.
      manager_->Reset();
      const std::string name = "/boards/sim/inputs/" + std::to_string(c.input);

      pb::UpdateInputRequest request;
      request.mutable_input()->set_name(name);
      c.values(*request.mutable_input());
      // Set in every request although it is masked only in the second pass, so an applied tare
      // offset would show as 99 instead of 0 in the check at the end.
      request.mutable_input()->set_tare_offset(99);
      request.mutable_mask()->add_paths(c.path);
      if (thenUnsupported) request.mutable_mask()->add_paths("tare_offset");

      pb::Input answer;
      const grpc::Status status = Update(request, &answer);
      EXPECT_EQ(Outcome(status), thenUnsupported ? "unsupported field mask path: tare_offset" : "OK");
      // Exactly one setter is called: the supported path, and nothing for tare_offset.
      EXPECT_EQ(manager_->journal.Entries(), std::vector<std::string>{c.call});
      // The answer is checked only on success; when tare_offset is refused, the handler returns
      // before filling it.
      if (status.ok()) {
        EXPECT_TRUE(c.applied(answer)) << answer.ShortDebugString();
      }

      // The change stays in effect also when a later path failed.
      pb::Input now;
      ASSERT_TRUE(Get(name, &now).ok());
      EXPECT_TRUE(c.applied(now)) << now.ShortDebugString();
      // The refused tare_offset never reached the input, so the offset is still 0.
      EXPECT_FLOAT_EQ(now.tare_offset(), 0);
    }
  }
}

// Each value the input cannot take is refused with the core's own message, and the path after it
// in the mask is not reached.
TEST_F(InputCallsTest, ValuesTheInputCannotTakeAreRefusedWithTheCoreMessage) {
  const struct {
    const char* path;
    int input;
    std::function<void(pb::Input&)> values;
    std::string outcome;
  } cases[] = {
      {"reversed", 2, [](pb::Input& i) { i.set_reversed(true); }, "this input cannot be reversed"},
      {"integer_divider", 1, [](pb::Input& i) { i.set_integer_divider(2); }, "this input cannot be divided"},
      {"integer_divider", 2, [](pb::Input& i) { i.set_integer_divider(0); }, "integer divider must be above zero"},
      {"integer_divider", 2, [](pb::Input& i) { i.set_integer_divider(-3); }, "integer divider must be above zero"},
      {"enabled", 1, [](pb::Input& i) { i.set_enabled(false); }, "this input does not support enabling/disabling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " on input " + std::to_string(c.input));
    manager_->Reset();
    pb::UpdateInputRequest request;
    request.mutable_input()->set_name("/boards/sim/inputs/" + std::to_string(c.input));
    c.values(*request.mutable_input());
    request.mutable_input()->set_alias("never");
    *request.mutable_mask() = Mask({c.path, "alias"});
    pb::Input answer;
    EXPECT_EQ(Outcome(Update(request, &answer)), c.outcome);
    // The refusal ends the call: the alias after it is not applied.
    EXPECT_EQ(manager_->journal.Entries().size(), 1U);
    EXPECT_EQ(manager_->InputAt(c.input)->alias, "");
  }
}

// The mask lists the paths in an order different from the fields, and the journal must follow the
// mask, while the name path changes nothing.
TEST_F(InputCallsTest, UpdateInputAppliesPathsInOrderAndLogsTheRequest) {
  ::thraxel::testing::LogCapture log;
  pb::UpdateInputRequest request;
  request.mutable_input()->set_name("/boards/sim/inputs/1");
  request.mutable_input()->set_alias("front");
  request.mutable_input()->set_max_user_cutoff(12);
  request.mutable_input()->set_has_max_user_cutoff(true);
  *request.mutable_mask() = Mask({"name", "has_max_user_cutoff", "alias", "max_user_cutoff"});
  pb::Input answer;
  ASSERT_TRUE(Update(request, &answer).ok());
  EXPECT_EQ(manager_->journal.Entries(),
            (std::vector<std::string>{"SetHasUserMax(true)", "SetAlias(front)", "SetUserMax(12)"}));
  EXPECT_EQ(answer.alias(), "front");
  EXPECT_TRUE(answer.has_max_user_cutoff());
  // The request is logged once, and its content reaches the log, as the alias text shows.
  EXPECT_EQ(log.Count("UpdateInput"), 1U);
  EXPECT_EQ(log.Count("front"), 1U);

  // An empty mask changes nothing and answers the input.
  manager_->journal.Clear();
  // The same request with no mask paths left; the handler still answers with the input's current
  // values.
  request.mutable_mask()->clear_paths();
  ASSERT_TRUE(Update(request, &answer).ok());
  EXPECT_TRUE(manager_->journal.Entries().empty());
  EXPECT_EQ(answer.name(), "/boards/sim/inputs/1");
}

TEST_F(InputCallsTest, ListsInManagerOrder) {
  pb::ListInputsResponse inputs;
  ASSERT_TRUE(stub_->ListInputs(Context().get(), pb::ListInputsRequest(), &inputs).ok());
  ASSERT_EQ(inputs.inputs_size(), 4);
  // Inputs come back in manager order, numbered 1 to 4, in one page with no next-page token.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(inputs.inputs(i).name(), "/boards/sim/inputs/" + std::to_string(i + 1));
  EXPECT_EQ(inputs.next_page_token(), "");

  // Input 2's raw signal is /signals/20, third in the list below, so stats index 2 must show the
  // 250 Hz rate.
  manager_->InputAt(2)->raw->updateRate = 250;
  pb::ListSignalStatsResponse stats;
  ASSERT_TRUE(stub_->ListSignalStats(Context().get(), pb::ListSignalStatsRequest(), &stats).ok());
  pb::ListSignalsResponse signals;
  ASSERT_TRUE(stub_->ListSignals(Context().get(), pb::ListSignalsRequest(), &signals).ok());
  // Both calls must list the same signals in the same order, one raw and one filtered per input
  // for inputs 1 to 3, then /signals/41.
  const std::vector<std::string> names = {"/signals/10", "/signals/11", "/signals/20", "/signals/21",
                                          "/signals/30", "/signals/31", "/signals/41"};
  ASSERT_EQ(stats.signal_stats_size(), static_cast<int>(names.size()));
  ASSERT_EQ(signals.signals_size(), static_cast<int>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(stats.signal_stats(static_cast<int>(i)).signal_name(), names[i]);
    EXPECT_EQ(signals.signals(static_cast<int>(i)).name(), names[i]);
  }
  EXPECT_FLOAT_EQ(stats.signal_stats(2).update_rate_hz(), 250);
}

TEST_F(InputCallsTest, TareReportsTheCoreRefusal) {
  pb::TareInputsResponse answer;
  // Succeeds first, so the second call fails only because of the error the test sets next.
  EXPECT_EQ(Outcome(stub_->TareInputs(Context().get(), pb::TareInputsRequest(), &answer)), "OK");
  manager_->tareError = Error("tare already in progress");
  // The core's refusal reaches the client with its message unchanged.
  EXPECT_EQ(Outcome(stub_->TareInputs(Context().get(), pb::TareInputsRequest(), &answer)), "tare already in progress");
}

TEST_F(InputCallsTest, WatchInputsSendsCurrentThenChangedAndEndsWhenTheClientCancels) {
  auto context = Context();
  auto reader = stub_->WatchInputs(context.get(), pb::WatchInputsRequest());
  pb::Input input;
  // The stream first sends every current input, in manager order.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(reader->Read(&input));
    EXPECT_EQ(input.name(), "/boards/sim/inputs/" + std::to_string(i));
  }
  manager_->InputAt(2)->alias = "rpm";
  // Submitting the changed input sends exactly one more message, and it carries the new alias.
  manager_->inputWatch->Submit(manager_->InputAt(2));
  ASSERT_TRUE(reader->Read(&input));
  EXPECT_EQ(input.name(), "/boards/sim/inputs/2");
  EXPECT_EQ(input.alias(), "rpm");

  // Ends without waiting for another change.
  context->TryCancel();
  while (reader->Read(&input)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// When the core closes its watch, the stream ends normally instead of being cancelled.
TEST_F(InputCallsTest, WatchSignalsEndsWhenTheCoreEndsTheWatch) {
  auto context = Context();
  auto reader = stub_->WatchSignals(context.get(), pb::WatchSignalsRequest());
  pb::Signal signal;
  ASSERT_TRUE(reader->Read(&signal));
  EXPECT_EQ(signal.name(), "/signals/10");
  // Closed after one read, while six of the seven initial signals are still unread.
  manager_->signalWatch->Close();
  int rest = 0;
  while (reader->Read(&signal)) ++rest;
  // The end of the watch does not drop values already queued: all seven initial signals arrive
  // before Finish.
  EXPECT_EQ(rest, 6);  // the initial values are delivered before the end
  EXPECT_TRUE(reader->Finish().ok());
}

}  // namespace
}  // namespace thraxel::apis::v1::testing
