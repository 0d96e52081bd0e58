// Inputs, outputs and timed action sequences of a simulated board through the
// API, over the real core manager: mask paths in order, required fields, the
// core's refusals reaching the client unchanged, and what a refused update
// leaves behind.
#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/recording/timestamp_conversion.h"
#include "stack_fixture.h"

namespace thraxel::apis::v1::testing {
namespace {

using google::protobuf::util::MessageDifferencer;
using namespace std::chrono_literals;

// Equality of two messages, with the difference in the failure.
::testing::AssertionResult SameMessage(const google::protobuf::Message& expected,
                                       const google::protobuf::Message& actual) {
  // MessageDifferencer compares field by field and writes each difference into the string, so a
  // failure shows which fields differ.
  std::string difference;
  MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&difference);
  if (differencer.Compare(expected, actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << difference;
}

// Builds a Timestamp with the recording conversion, so sent and expected times go through the same
// code.
google::protobuf::Timestamp At(std::chrono::system_clock::time_point time) {
  google::protobuf::Timestamp stamp;
  ::thraxel::recording::ToProto(time, &stamp);
  return stamp;
}

class IoStackTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    // Stops here so that no board is added to a stack whose base setup already failed fatally.
    if (HasFatalFailure()) return;
    board_ = AddSimulatedBoard();
    ASSERT_FALSE(board_.empty());
  }

  // Returns the outcome text and, if asked, the response, which is copied out even on a refusal.
  std::string UpdateInput(const pb::UpdateInputRequest& request, pb::Input* answer = nullptr) {
    pb::Input response;
    std::string outcome = Outcome(Call(&Stub::UpdateInput, request, &response));
    if (answer) *answer = response;
    return outcome;
  }

  std::string UpdateOutput(const pb::UpdateOutputRequest& request, pb::Output* answer = nullptr) {
    pb::Output response;
    std::string outcome = Outcome(Call(&Stub::UpdateOutput, request, &response));
    if (answer) *answer = response;
    return outcome;
  }

  // Expects the listing itself to succeed, so a failing listing is reported in the test that
  // called it.
  pb::ListInputsResponse ListInputs() {
    pb::ListInputsResponse inputs;
    EXPECT_EQ(Outcome(Call(&Stub::ListInputs, pb::ListInputsRequest(), &inputs)), "OK");
    return inputs;
  }

  pb::ListOutputsResponse ListOutputs() {
    pb::ListOutputsResponse outputs;
    EXPECT_EQ(Outcome(Call(&Stub::ListOutputs, pb::ListOutputsRequest(), &outputs)), "OK");
    return outputs;
  }

  // Activates an output at `value` (standard PWM, no rate limit).
  void Activate(int output, float value) {
    pb::UpdateOutputRequest request;
    request.mutable_output()->set_name(OutputName(board_, output));
    request.mutable_output()->mutable_output_target()->set_active(true);
    request.mutable_output()->mutable_output_target()->set_target_value(value);
    *request.mutable_mask() = Mask({"output_target"});
    ASSERT_EQ(UpdateOutput(request), "OK");
  }

  std::string board_;
};

TEST_F(IoStackTest, UpdateInputAppliesEachPathInOrderAndKeepsWhatCameBeforeAFailure) {
  // Input 1 measures thrust (reversible), 4 a voltage (no switch of any kind),
  // 5 the rotation speed (divisible), 6 a temperature (has a switch, and
  // starts switched off).
  ASSERT_FALSE(GetInput(InputName(board_, 6)).enabled());
  ASSERT_TRUE(GetInput(InputName(board_, 1)).enabled());
  struct Case {
    const char* what;
    int input;
    std::vector<const char*> paths;
    std::function<void(pb::Input&)> values;  // what the request carries
    std::string outcome;
    std::function<void(pb::Input&)> change;  // what the input shows afterwards
  };
  auto none = [](pb::Input&) {};
  // The cases run in turn on one board without a reset, so state carries over: alias "thrust" is
  // later replaced by "first". Each expected state is built from the input as read just before its
  // case.
  const std::vector<Case> cases = {
      {"nothing", 1, {}, [](pb::Input& i) { i.set_alias("ignored"); }, "OK", none},
      {"the name", 1, {"name"}, none, "OK", none},
      {"alias",
       1,
       {"alias"},
       [](pb::Input& i) { i.set_alias("thrust"); },
       "OK",
       [](pb::Input& i) { i.set_alias("thrust"); }},
      {"reversed",
       1,
       {"reversed"},
       [](pb::Input& i) { i.set_reversed(true); },
       "OK",
       [](pb::Input& i) { i.set_reversed(true); }},
      {"integer divider",
       5,
       {"integer_divider"},
       [](pb::Input& i) { i.set_integer_divider(4); },
       "OK",
       [](pb::Input& i) { i.set_integer_divider(4); }},
      {"switched on",
       6,
       {"enabled"},
       [](pb::Input& i) { i.set_enabled(true); },
       "OK",
       [](pb::Input& i) { i.set_enabled(true); }},
      {"user limits",
       4,
       {"min_user_cutoff", "max_user_cutoff", "has_min_user_cutoff", "has_max_user_cutoff"},
       [](pb::Input& i) {
         i.set_min_user_cutoff(1.5F);
         i.set_max_user_cutoff(14.5F);
         i.set_has_min_user_cutoff(true);
         i.set_has_max_user_cutoff(true);
       },
       "OK",
       [](pb::Input& i) {
         i.set_min_user_cutoff(1.5F);
         i.set_max_user_cutoff(14.5F);
         i.set_has_min_user_cutoff(true);
         i.set_has_max_user_cutoff(true);
       }},
      {"one user limit alone",
       1,
       {"max_user_cutoff"},
       [](pb::Input& i) {
         // Only max_user_cutoff is in the mask, so the -9 minimum carried alongside it must be
         // ignored.
         i.set_max_user_cutoff(9);
         i.set_min_user_cutoff(-9);
       },
       "OK",
       [](pb::Input& i) { i.set_max_user_cutoff(9); }},
      {"alias, then a path of the message that cannot be changed",
       1,
       {"alias", "tare_offset"},
       [](pb::Input& i) {
         // Alias comes first, so "first" stays applied after tare_offset is refused.
         i.set_alias("first");
         i.set_tare_offset(3);
       },
       "unsupported field mask path: tare_offset",
       [](pb::Input& i) { i.set_alias("first"); }},
      {"a path that does not exist, then alias",
       1,
       {"colour", "alias"},
       [](pb::Input& i) { i.set_alias("second"); },
       "unsupported field mask path: colour",
       none},
      {"alias, then reversing an input that cannot be",
       4,
       {"alias", "reversed"},
       [](pb::Input& i) {
         // Alias "volts" applies before the refusal of reversed, which comes from input 4 having
         // no way to reverse.
         i.set_alias("volts");
         i.set_reversed(true);
       },
       "this input cannot be reversed",
       [](pb::Input& i) { i.set_alias("volts"); }},
      {"a zero divider",
       5,
       {"integer_divider"},
       [](pb::Input& i) { i.set_integer_divider(0); },
       "integer divider must be above zero",
       none},
      {"a negative divider",
       5,
       {"integer_divider"},
       [](pb::Input& i) { i.set_integer_divider(-2); },
       "integer divider must be above zero",
       none},
      {"dividing an input that cannot be",
       1,
       {"integer_divider"},
       [](pb::Input& i) { i.set_integer_divider(2); },
       "this input cannot be divided",
       none},
      {"switching off an input without a switch",
       1,
       {"enabled"},
       [](pb::Input& i) { i.set_enabled(false); },
       "this input does not support enabling/disabling",
       none},
      {"switched off again",
       6,
       {"enabled"},
       [](pb::Input& i) { i.set_enabled(false); },
       "OK",
       [](pb::Input& i) { i.set_enabled(false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = InputName(board_, c.input);
    const pb::Input before = GetInput(name);
    pb::UpdateInputRequest request;
    request.mutable_input()->set_name(name);
    // Fills the request's input with this case's values; only the mask decides which of them take
    // effect.
    c.values(*request.mutable_input());
    // The mask is created even with no paths, so the "nothing" case reaches the update instead of
    // the "mask field missing" refusal.
    request.mutable_mask();
    for (const char* path : c.paths) request.mutable_mask()->add_paths(path);
    pb::Input answer;
    EXPECT_EQ(UpdateInput(request, &answer), c.outcome);

    // Expected is the prior state plus this case's change, so refused paths, and paths after a
    // failure, must leave no trace.
    pb::Input expected = before;
    c.change(expected);
    EXPECT_TRUE(SameMessage(expected, GetInput(name)));
    if (c.outcome == "OK") {
      EXPECT_TRUE(SameMessage(expected, answer)) << "the answer is the input after the change";
    }
    // The listing must contain the input and must agree with GetInput.
    bool listed = false;
    const pb::ListInputsResponse inputs = ListInputs();
    for (const pb::Input& input : inputs.inputs()) {
      if (input.name() != name) continue;
      listed = true;
      EXPECT_TRUE(SameMessage(expected, input)) << "as listed";
    }
    EXPECT_TRUE(listed);
  }
}

TEST_F(IoStackTest, UpdateInputAndGetInputRefuseMissingFieldsAndUnknownInputsChangingNothing) {
  const pb::ListInputsResponse before = ListInputs();
  struct Case {
    const char* what;
    std::optional<std::string> name;  // absent: no input in the request
    bool mask;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"no input", std::nullopt, true, "input field missing"},
      {"an input without a name", "", true, "input name field missing"},
      {"no mask", InputName(board_, 1), false, "mask field missing"},
      {"an unknown board", InputName("simulated_99", 1), true, "nil board in given input id"},
      {"an unknown input", InputName(board_, 12), true, "input not found in board"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pb::UpdateInputRequest request;
    if (c.name) {
      request.mutable_input()->set_name(*c.name);
      // Each request that names an input also asks for an alias change, so a wrongly accepted
      // request would show in the final comparison with the list taken before.
      request.mutable_input()->set_alias("changed");
    }
    if (c.mask) *request.mutable_mask() = Mask({"alias"});
    EXPECT_EQ(UpdateInput(request), c.outcome);
    // GetInput has no mask, and a missing or empty name is checked on its own below. Only the
    // unknown-board and unknown-input cases pass this condition, and GetInput must refuse them
    // with the same message.
    if (c.name && !c.name->empty() && c.mask) {  // GetInput finds inputs the same way
      pb::GetInputRequest get;
      get.set_name(*c.name);
      pb::Input input;
      EXPECT_EQ(Outcome(Call(&Stub::GetInput, get, &input)), c.outcome);
    }
  }
  pb::Input input;
  EXPECT_EQ(Outcome(Call(&Stub::GetInput, pb::GetInputRequest(), &input)), "input name field missing");
  // The whole list, not only the named inputs, must be unchanged.
  EXPECT_TRUE(SameMessage(before, ListInputs()));
}

TEST_F(IoStackTest, UpdateOutputAppliesAliasAndProtocolAtOnceAndTheRestAfterTheLastPath) {
  // Output 1 starts on standard PWM 50 Hz: system range 700 to 2300, user
  // range 1000 to 2000, an active cutoff at 1000 and an inactive target.
  const std::string name = OutputName(board_, 1);
  {
    // These values anchor the cases below. A maximum of 2400 is above the system 2300, a minimum
    // of 600 is under the system 700, and a minimum of 1100 is above the cutoff at 1000.
    const pb::Output start = FindOutput(name);
    ASSERT_EQ(start.protocol(), pb::STANDARD_PWM_50_HZ);
    ASSERT_EQ(start.min_user_value(), 1000);
    ASSERT_EQ(start.max_user_value(), 2000);
    ASSERT_EQ(start.cutoff_target().target_value(), 1000);
    ASSERT_FALSE(start.output_target().active());
  }
  // Sets all three target fields, so the expected targets compare in full.
  auto target = [](pb::OutputTarget* t, bool active, float value, float rate) {
    t->set_active(active);
    t->set_target_value(value);
    t->set_rate_limit_per_second(rate);
  };
  auto none = [](pb::Output&) {};
  struct Case {
    const char* what;
    std::vector<const char*> paths;
    std::function<void(pb::Output&)> values;
    std::string outcome;
    std::function<void(pb::Output&)> change;
  };
  // Alias and protocol apply at once, while the other paths are remembered and apply only after
  // the last path is accepted: max 1700 is lost to the unsupported step_size, but alias "second"
  // stays. State carries over, so the user maximum is 1800 when the 1900 target is refused, and
  // the active 1200 target causes the cutoff refusal.
  const std::vector<Case> cases = {
      {"nothing", {}, [](pb::Output& o) { o.set_alias("ignored"); }, "OK", none},
      {"alias",
       {"name", "alias"},
       [](pb::Output& o) { o.set_alias("esc"); },
       "OK",
       [](pb::Output& o) { o.set_alias("esc"); }},
      {"the user maximum alone keeps the minimum",
       {"max_user_value"},
       [](pb::Output& o) {
         // Only max_user_value is in the mask, so the 1200 minimum must be ignored.
         o.set_max_user_value(1800);
         o.set_min_user_value(1200);
       },
       "OK",
       [](pb::Output& o) { o.set_max_user_value(1800); }},
      {"a user maximum above the protocol's",
       {"max_user_value"},
       [](pb::Output& o) { o.set_max_user_value(2400); },
       "user max value cannot be above system max",
       none},
      {"a user minimum under the protocol's",
       {"min_user_value"},
       [](pb::Output& o) { o.set_min_user_value(600); },
       "user min value cannot be under system min",
       none},
      {"a user minimum above the cutoff",
       {"min_user_value"},
       [](pb::Output& o) { o.set_min_user_value(1100); },
       "cutoff value must be greater or equal to user min",
       none},
      {"the cutoff target also moves the inactive target",
       {"cutoff_target"},
       [&](pb::Output& o) { target(o.mutable_cutoff_target(), true, 1050, 0); },
       "OK",
       [&](pb::Output& o) {
         // Setting the cutoff is expected to move the inactive output target to the same value.
         target(o.mutable_cutoff_target(), true, 1050, 0);
         target(o.mutable_output_target(), false, 1050, 0);
       }},
      {"the cutoff is set before the user range, whatever the order of the paths",
       {"min_user_value", "cutoff_target"},
       [&](pb::Output& o) {
         // A minimum of 1100 is accepted because the cutoff first moves to 1150. Applied in the
         // named order, the minimum would exceed the cutoff, which is still at 1050, and be
         // refused.
         o.set_min_user_value(1100);
         target(o.mutable_cutoff_target(), true, 1150, 0);
       },
       "OK",
       [&](pb::Output& o) {
         o.set_min_user_value(1100);
         target(o.mutable_cutoff_target(), true, 1150, 0);
         target(o.mutable_output_target(), false, 1150, 0);
       }},
      {"a remembered path does not take effect when a later path is not supported",
       {"max_user_value", "step_size"},
       [](pb::Output& o) { o.set_max_user_value(1700); },
       "unsupported field mask path: step_size",
       none},
      {"alias, then a path that is not supported",
       {"alias", "supported_protocols"},
       [](pb::Output& o) { o.set_alias("second"); },
       "unsupported field mask path: supported_protocols",
       [](pb::Output& o) { o.set_alias("second"); }},
      {"a protocol the output does not support",
       {"alias", "protocol"},
       [](pb::Output& o) {
         o.set_alias("third");
         // The protocol is refused after alias "third" was applied, so the alias stays.
         o.set_protocol(pb::STANDARD_PWM_100_HZ);
       },
       "requested output protocol not supported by the output",
       [](pb::Output& o) { o.set_alias("third"); }},
      {"an active target",
       {"output_target"},
       [&](pb::Output& o) { target(o.mutable_output_target(), true, 1200, 50); },
       "OK",
       [&](pb::Output& o) { target(o.mutable_output_target(), true, 1200, 50); }},
      {"an active target above the user maximum",
       {"output_target"},
       [&](pb::Output& o) { target(o.mutable_output_target(), true, 1900, 0); },
       "target value must be less then or equal to user max",
       none},
      {"a negative rate limit",
       {"output_target"},
       [&](pb::Output& o) { target(o.mutable_output_target(), true, 1300, -1); },
       "target rate limit must be positive",
       none},
      {"a cutoff target while the output is driven",
       {"cutoff_target"},
       [&](pb::Output& o) { target(o.mutable_cutoff_target(), true, 1100, 0); },
       "cannot set cutoff target on an active output",
       none},
      {"no target switches the output off",
       {"output_target"},
       none,
       "OK",
       [&](pb::Output& o) { target(o.mutable_output_target(), false, 0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read each time without a reset, so every case is checked against what the previous cases
    // left.
    const pb::Output before = FindOutput(name);
    pb::UpdateOutputRequest request;
    request.mutable_output()->set_name(name);
    c.values(*request.mutable_output());
    // The mask is created even with no paths, as for inputs.
    request.mutable_mask();
    for (const char* path : c.paths) request.mutable_mask()->add_paths(path);
    pb::Output answer;
    EXPECT_EQ(UpdateOutput(request, &answer), c.outcome);
    pb::Output expected = before;
    c.change(expected);
    EXPECT_TRUE(SameMessage(expected, FindOutput(name)));
    if (c.outcome == "OK") {
      EXPECT_TRUE(SameMessage(expected, answer)) << "the answer is the output after the change";
    }
  }
}

TEST_F(IoStackTest, UpdateOutputRefusesMissingFieldsAndUnknownOutputsChangingNothing) {
  const pb::ListOutputsResponse before = ListOutputs();
  struct Case {
    const char* what;
    std::optional<std::string> name;
    bool mask;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"no output", std::nullopt, true, "output field missing"},
      {"an output without a name", "", true, "output name field missing"},
      {"a name without the outputs part", "/boards/" + board_, true, "output name of incorrect format"},
      {"no mask", OutputName(board_, 1), false, "mask field missing"},
      {"an unknown board", OutputName("simulated_99", 1), true, "nil board in given output id"},
      {"an unknown output", OutputName(board_, 5), true, "output not found in board"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pb::UpdateOutputRequest request;
    if (c.name) {
      request.mutable_output()->set_name(*c.name);
      // An alias change rides on every named request, so a wrongly accepted one would change the
      // list compared below.
      request.mutable_output()->set_alias("changed");
    }
    if (c.mask) *request.mutable_mask() = Mask({"alias"});
    EXPECT_EQ(UpdateOutput(request), c.outcome);
  }
  // The whole list must be unchanged.
  EXPECT_TRUE(SameMessage(before, ListOutputs()));
}

TEST_F(IoStackTest, AUserRangeGivenWithANewProtocolInOneCallIsKept) {
  // DShot 300 runs from 0 to 2047; the protocol change brings that range and a
  // cutoff at 0, and the maximum asked for in the same call applies on top.
  const std::string name = OutputName(board_, 2);
  pb::UpdateOutputRequest request;
  request.mutable_output()->set_name(name);
  request.mutable_output()->set_protocol(pb::DSHOT_300);
  request.mutable_output()->set_max_user_value(1500);
  *request.mutable_mask() = Mask({"protocol", "max_user_value"});
  ASSERT_EQ(UpdateOutput(request), "OK");

  pb::Output now;
  // Polls until the output shows DShot 300 with its cutoff at 0 and a system maximum of 2047; the
  // user range is then read from that same state.
  ASSERT_TRUE(Eventually([&] {
    now = FindOutput(name);
    return now.protocol() == pb::DSHOT_300 && now.cutoff_target().target_value() == 0 && now.max_system_value() == 2047;
  })) << now.DebugString();
  // The minimum of 0 comes from the protocol's range, and the maximum of 1500 comes from the
  // request on top of it.
  EXPECT_EQ(now.min_user_value(), 0);
  EXPECT_EQ(now.max_user_value(), 1500) << "the user maximum of the request was lost to the protocol change";
}

// The active target values each output had, in the order seen, without repeats.
std::map<std::string, std::vector<float>> Targets(const std::vector<pb::Output>& seen) {
  std::map<std::string, std::vector<float>> targets;
  for (const pb::Output& output : seen) {
    if (!output.output_target().active()) continue;
    auto& values = targets[output.name()];
    const float value = output.output_target().target_value();
    if (values.empty() || values.back() != value) values.push_back(value);
  }
  return targets;
}

// A nullopt time leaves action_time unset. Each pair becomes an active target for the named
// output.
pb::TimedAction Action(std::optional<google::protobuf::Timestamp> time,
                       const std::vector<std::pair<std::string, float>>& targets) {
  pb::TimedAction action;
  if (time) *action.mutable_action_time() = *time;
  for (const auto& [output, value] : targets) {
    auto* entry = action.add_output_target_actions();
    entry->set_output_name(output);
    entry->mutable_output_target()->set_active(true);
    entry->mutable_output_target()->set_target_value(value);
  }
  return action;
}

TEST_F(IoStackTest, ATimedSequenceDrivesTwoOutputsInOrder) {
  const std::string one = OutputName(board_, 1);
  const std::string two = OutputName(board_, 2);
  // Both outputs are driven at 1000 before the watch starts, so 1000 is the first active value
  // seen for each, which is where the expected lists begin.
  Activate(1, 1000);
  Activate(2, 1000);
  // Collects every output the WatchOutputs stream delivers while the sequence runs.
  StreamCollector<pb::Output> watch(
      [&](grpc::ClientContext* c) { return Api().WatchOutputs(c, pb::WatchOutputsRequest()); });

  // Far enough apart that each step is seen on its own even on a busy machine.
  const auto first = std::chrono::system_clock::now() + 1500ms;
  const auto second = first + 1500ms;
  pb::UpdateTimedActionSequenceRequest request;
  *request.mutable_timed_action_sequence()->add_sequence() = Action(At(first), {{one, 1100}, {two, 1200}});
  *request.mutable_timed_action_sequence()->add_sequence() = Action(At(second), {{one, 1300}, {two, 1400}});
  *request.mutable_mask() = Mask({"sequence"});
  pb::TimedActionSequence answer;
  ASSERT_EQ(Outcome(Call(&Stub::UpdateTimedActionSequence, request, &answer)), "OK");
  EXPECT_TRUE(SameMessage(request.timed_action_sequence(), answer));
  // The core reports the sequence as running until its last step's time.
  EXPECT_TRUE(SameMessage(At(second), GetCore().action_sequence_running_until()));

  const std::map<std::string, std::vector<float>> expected = {{one, {1000, 1100, 1300}}, {two, {1000, 1200, 1400}}};
  std::map<std::string, std::vector<float>> seen;
  // Waits for at least three distinct values per output. The exact comparison after it then fails
  // on any extra or out-of-order value.
  EXPECT_TRUE(Eventually([&] {
    seen = Targets(watch.Seen());
    return seen[one].size() >= 3 && seen[two].size() >= 3;
  }));
  EXPECT_EQ(seen, expected);
  // After the sequence, each output keeps its last step's target.
  EXPECT_EQ(FindOutput(one).output_target().target_value(), 1300);
  EXPECT_EQ(FindOutput(two).output_target().target_value(), 1400);
}

TEST_F(IoStackTest, BadSequencesAreRefusedWithTheCoresMessage) {
  const std::string one = OutputName(board_, 1);
  Activate(1, 1000);
  // An hour ahead, so time is not the reason for refusal in any case that uses it.
  const auto later = At(std::chrono::system_clock::now() + 1h);
  // A default Timestamp holds zero seconds, the Unix epoch. The core treats this as a past time,
  // not as zero.
  google::protobuf::Timestamp unixEpoch;
  google::protobuf::Timestamp noTime;  // the Core's zero time point, year 1
  noTime.set_seconds(-62135596800);
  const std::string inThePast =
      "timestamps must be in the future. It is recommended to set a sequence at least one second in the future";

  struct Case {
    const char* what;
    std::vector<pb::TimedAction> actions;
    std::vector<const char*> paths;
    std::string outcome;
  };
  // The entry names an output but carries no output_target.
  pb::TimedAction withoutTarget = Action(later, {});
  withoutTarget.add_output_target_actions()->set_output_name(one);
  const std::vector<Case> cases = {
      {"no time", {Action(std::nullopt, {{one, 1100}})}, {"sequence"}, "timestamps cannot be zero"},
      {"the zero time", {Action(noTime, {{one, 1100}})}, {"sequence"}, "timestamps cannot be zero"},
      {"the Unix epoch", {Action(unixEpoch, {{one, 1100}})}, {"sequence"}, inThePast},
      {"no steps", {}, {"sequence"}, "sequence cannot be empty"},
      {"an entry without a target", {withoutTarget}, {"sequence"}, "missing output target in output target action"},
      {"an output name of the wrong form",
       {Action(later, {{"/boards/x", 1100}})},
       {"sequence"},
       "output name of incorrect format"},
      {"an unknown board",
       {Action(later, {{OutputName("simulated_99", 1), 1100}})},
       {"sequence"},
       "cannot find requested board: simulated_99"},
      {"a path that is not supported", {Action(later, {{one, 1100}})}, {"steps"}, "unsupported field mask path: steps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pb::UpdateTimedActionSequenceRequest request;
    // Created even when no steps are added, so "no steps" is refused as an empty sequence and not
    // as a missing field.
    request.mutable_timed_action_sequence();
    for (const pb::TimedAction& action : c.actions) *request.mutable_timed_action_sequence()->add_sequence() = action;
    request.mutable_mask();
    // Every case except the last names "sequence", so each refusal comes from the content of the
    // sequence.
    for (const char* path : c.paths) request.mutable_mask()->add_paths(path);
    pb::TimedActionSequence answer;
    EXPECT_EQ(Outcome(Call(&Stub::UpdateTimedActionSequence, request, &answer)), c.outcome);
    // After each refusal the running-until time stays at the core's zero time point, so no
    // sequence was started.
    EXPECT_EQ(GetCore().action_sequence_running_until().seconds(), -62135596800) << "no sequence runs";
  }
  pb::UpdateTimedActionSequenceRequest noSequence;
  *noSequence.mutable_mask() = Mask({"sequence"});
  pb::UpdateTimedActionSequenceRequest noMask;
  *noMask.mutable_timed_action_sequence()->add_sequence() = Action(later, {{one, 1100}});
  pb::TimedActionSequence answer;
  EXPECT_EQ(Outcome(Call(&Stub::UpdateTimedActionSequence, noSequence, &answer)),
            "timed action sequence field missing");
  EXPECT_EQ(Outcome(Call(&Stub::UpdateTimedActionSequence, noMask, &answer)), "mask field missing");
  // Output 1 still holds the 1000 set by Activate, so no refused sequence drove it.
  EXPECT_EQ(FindOutput(one).output_target().target_value(), 1000);
}

}  // namespace
}  // namespace thraxel::apis::v1::testing
