// Outputs and timed action sequences through the API: mask paths, the order in
// which the deferred ones are applied, the core's refusals, conversions.
#include <gtest/gtest.h>

#include "io_fixture.h"
#include "support/log_capture.h"

namespace thraxel::apis::v1::testing {
namespace {

// The one output name the fake resolves here. Other boards or output numbers give the refusals
// checked in RequiredFieldsAndNames.
constexpr const char* kOutput = "/boards/sim/outputs/1";

class OutputCallsTest : public IoCallsTest {
 protected:
  // Each call gets a fresh context from Context, so a hung handler ends with a deadline error
  // instead of blocking the test.
  grpc::Status Update(const pb::UpdateOutputRequest& request, pb::Output* answer) {
    return stub_->UpdateOutput(Context().get(), request, answer);
  }

  // The fake output that kOutput names. at throws if the manager has no outputs.
  fakes::FakeOutput& Output() { return *manager_->outputs.at(0); }
};

// Sets active, target value and rate limit in that argument order, so each test fills a target in
// one call.
void SetTarget(pb::OutputTarget* target, bool active, float value, float rate) {
  target->set_active(active);
  target->set_target_value(value);
  target->set_rate_limit_per_second(rate);
}

// Each case breaks one required part of the request. "no output" has a mask but no output, and "no
// name" has an output without a name, so each message names exactly what is missing. Every check
// must fail before the manager is reached.
TEST_F(OutputCallsTest, RequiredFieldsAndNames) {
  const struct {
    const char* what;
    std::function<void(pb::UpdateOutputRequest&)> build;
    std::string outcome;
  } cases[] = {
      {"no output", [](auto& r) { *r.mutable_mask() = Mask({"alias"}); }, "output field missing"},
      {"no name", [](auto& r) { r.mutable_output()->set_alias("x"); }, "output name field missing"},
      {"an input's name", [](auto& r) { r.mutable_output()->set_name("/boards/sim/inputs/1"); },
       "output name of incorrect format"},
      {"unknown board", [](auto& r) { r.mutable_output()->set_name("/boards/x/outputs/1"); },
       "nil board in given output id"},
      {"unknown output", [](auto& r) { r.mutable_output()->set_name("/boards/sim/outputs/2"); },
       "output not found in board"},
      {"no mask", [](auto& r) { r.mutable_output()->set_name(kOutput); }, "mask field missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pb::UpdateOutputRequest request;
    c.build(request);
    pb::Output answer;
    EXPECT_EQ(Outcome(Update(request, &answer)), c.outcome);
    // No Reset runs between cases, so an empty journal also shows that no earlier case left a call
    // behind.
    EXPECT_TRUE(manager_->journal.Entries().empty());
  }
}

// One row of a mask table. paths go into the mask in order, values fills the output, outcome is
// the expected Outcome text, and calls is the expected journal afterwards.
struct MaskCase {
  const char* what;
  std::vector<const char*> paths;
  std::function<void(pb::Output&)> values;
  std::string outcome;
  std::vector<std::string> calls;
};

// A free function, so it gets the call through update and the manager by reference. Reset before
// each case starts the journal and the fake's state afresh.
void RunMaskCases(const std::vector<MaskCase>& cases,
                  const std::function<grpc::Status(const pb::UpdateOutputRequest&, pb::Output*)>& update,
                  fakes::FakeManager& manager) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manager.Reset();
    pb::UpdateOutputRequest request;
    request.mutable_output()->set_name(kOutput);
    c.values(*request.mutable_output());
    // The listed order matters. Immediate paths take effect when they are reached; deferred ones
    // take effect only after every path in the mask is accepted.
    for (const char* path : c.paths) request.mutable_mask()->add_paths(path);
    pb::Output answer;
    EXPECT_EQ(Outcome(update(request, &answer)), c.outcome);
    EXPECT_EQ(manager.journal.Entries(), c.calls);
  }
}

// Each path runs once alone and once before step_size, which the update refuses. Comparing each
// pair separates the immediate paths (alias, protocol) from the deferred ones (both targets, user
// range), whose calls vanish when a later path fails.
TEST_F(OutputCallsTest, EachPathAloneAndFollowedByAnUnsupportedOne) {
  const auto alias = [](pb::Output& o) { o.set_alias("rear"); };
  // 50 is one of the two protocols OutputConversion shows the fake output supporting, so the call
  // is accepted.
  const auto protocol = [](pb::Output& o) { o.set_protocol(pb::OutputProtocolType(50)); };
  const auto cutoff = [](pb::Output& o) { SetTarget(o.mutable_cutoff_target(), false, 1200, 5); };
  const auto target = [](pb::Output& o) { SetTarget(o.mutable_output_target(), true, 1500, 10); };
  const auto min = [](pb::Output& o) { o.set_min_user_value(1100); };
  const auto max = [](pb::Output& o) { o.set_max_user_value(1900); };
  const std::string unsupported = "unsupported field mask path: step_size";
  // "name" only identifies the output, so it gives OK with no manager call. The min and max rows
  // show that the other end of the range comes from the output's current user range of 1000 to
  // 2000: min 1100 gives SetUserRange(1100, 2000).
  RunMaskCases(
      {
          {"name", {"name"}, alias, "OK", {}},
          {"alias", {"alias"}, alias, "OK", {"SetAlias(rear)"}},
          {"protocol", {"protocol"}, protocol, "OK", {"SetOutputProtocol(50)"}},
          {"cutoff_target", {"cutoff_target"}, cutoff, "OK", {"SetCutoff(false, 1200, 5)"}},
          {"output_target", {"output_target"}, target, "OK", {"SetOutputTarget({1 sim}, true, 1500, 10)"}},
          {"min_user_value keeps the maximum", {"min_user_value"}, min, "OK", {"SetUserRange(1100, 2000)"}},
          {"max_user_value keeps the minimum", {"max_user_value"}, max, "OK", {"SetUserRange(1000, 1900)"}},
          // Applied at once: stays when a later path is refused.
          {"alias, unsupported", {"alias", "step_size"}, alias, unsupported, {"SetAlias(rear)"}},
          {"protocol, unsupported", {"protocol", "step_size"}, protocol, unsupported, {"SetOutputProtocol(50)"}},
          // Applied after the last path: never reached.
          {"cutoff_target, unsupported", {"cutoff_target", "step_size"}, cutoff, unsupported, {}},
          {"output_target, unsupported", {"output_target", "step_size"}, target, unsupported, {}},
          {"min_user_value, unsupported", {"min_user_value", "step_size"}, min, unsupported, {}},
          {"max_user_value, unsupported", {"max_user_value", "step_size"}, max, unsupported, {}},
      },
      [this](const auto& r, auto* a) { return Update(r, a); }, *manager_);
}

// The mask lists the paths in the reverse of the applied order. The journal must still show
// cutoff, then target, then one SetUserRange with both new ends, so the handler fixes the order
// and merges min and max into a single range call.
TEST_F(OutputCallsTest, DeferredPathsRunCutoffThenTargetThenOneRangeChange) {
  pb::UpdateOutputRequest request;
  request.mutable_output()->set_name(kOutput);
  SetTarget(request.mutable_output()->mutable_cutoff_target(), false, 1100, 0);
  SetTarget(request.mutable_output()->mutable_output_target(), true, 1300, 20);
  request.mutable_output()->set_min_user_value(1050);
  request.mutable_output()->set_max_user_value(1950);
  *request.mutable_mask() = Mask({"max_user_value", "output_target", "min_user_value", "cutoff_target"});
  pb::Output answer;
  ASSERT_EQ(Outcome(Update(request, &answer)), "OK");
  // {1 sim} is the output number and board taken from kOutput.
  EXPECT_EQ(manager_->journal.Entries(),
            (std::vector<std::string>{"SetCutoff(false, 1100, 0)", "SetOutputTarget({1 sim}, true, 1300, 20)",
                                      "SetUserRange(1050, 1950)"}));
  // The answer is read back after the changes, so it carries each applied value.
  EXPECT_FLOAT_EQ(answer.cutoff_target().target_value(), 1100);
  EXPECT_TRUE(answer.output_target().active());
  EXPECT_FLOAT_EQ(answer.output_target().target_value(), 1300);
  EXPECT_FLOAT_EQ(answer.min_user_value(), 1050);
  EXPECT_FLOAT_EQ(answer.max_user_value(), 1950);
}

// The output starts with an active target at 1500. output_target is in the mask but absent from
// the request, so the handler sends an inactive target of zeros instead of keeping the old one.
TEST_F(OutputCallsTest, AbsentTargetSwitchesOff) {
  Output().target = protocol::NewOutputTarget(protocol::OutputID{1}, true, 1500, 0);
  pb::UpdateOutputRequest request;
  request.mutable_output()->set_name(kOutput);
  *request.mutable_mask() = Mask({"output_target"});
  pb::Output answer;
  ASSERT_EQ(Outcome(Update(request, &answer)), "OK");
  EXPECT_EQ(manager_->journal.Entries(), std::vector<std::string>{"SetOutputTarget({1 sim}, false, 0, 0)"});
  EXPECT_FALSE(answer.output_target().active());
}

// Each refused value still shows up in the journal, so the core received it and its message came
// back unchanged. In the protocol row the alias comes after the refused protocol and is never set.
TEST_F(OutputCallsTest, RefusedValuesEndTheCallWithTheCoreMessage) {
  RunMaskCases(
      {
          {"target above the user range",
           {"output_target"},
           [](pb::Output& o) { SetTarget(o.mutable_output_target(), true, 2500, 0); },
           "target value must be less then or equal to user max",
           {"SetOutputTarget({1 sim}, true, 2500, 0)"}},
          {"negative rate limit",
           {"output_target"},
           [](pb::Output& o) { SetTarget(o.mutable_output_target(), true, 1500, -1); },
           "target rate limit must be positive",
           {"SetOutputTarget({1 sim}, true, 1500, -1)"}},
          {"user minimum under the system minimum",
           {"min_user_value"},
           [](pb::Output& o) { o.set_min_user_value(900); },
           "user min value cannot be under system min",
           {"SetUserRange(900, 2000)"}},
          {"user minimum not below the maximum",
           {"min_user_value", "max_user_value"},
           [](pb::Output& o) {
             o.set_min_user_value(1500);
             o.set_max_user_value(1500);
           },
           "user min value cannot be equal to or above user max",
           {"SetUserRange(1500, 1500)"}},
          {"unknown protocol then alias",
           {"protocol", "alias"},
           [](pb::Output& o) {
             o.set_protocol(pb::OutputProtocolType(7));
             o.set_alias("never");
           },
           "sim: output protocol not supported",
           {"SetOutputProtocol(7)"}},
          // A refused cutoff ends the call before the target and the range.
          {"cutoff above the user range",
           {"output_target", "cutoff_target", "min_user_value"},
           [](pb::Output& o) {
             SetTarget(o.mutable_cutoff_target(), false, 2100, 0);
             SetTarget(o.mutable_output_target(), true, 1500, 0);
             o.set_min_user_value(1100);
           },
           "cutoff value must be less then or equal to user max",
           {"SetCutoff(false, 2100, 0)"}},
      },
      [this](const auto& r, auto* a) { return Update(r, a); }, *manager_);

  // Refused by the manager: a cutoff is present.
  manager_->Reset();
  // Makes the fake refuse any output target with this message, as the core does during a cutoff
  // condition.
  manager_->cutoffPresent = Error("cannot set an output target while in a cutoff condition");
  pb::UpdateOutputRequest request;
  request.mutable_output()->set_name(kOutput);
  SetTarget(request.mutable_output()->mutable_output_target(), true, 1500, 0);
  // The range is deferred until after the target, so when the target is refused the new maximum of
  // 1800 must never be applied.
  request.mutable_output()->set_max_user_value(1800);
  *request.mutable_mask() = Mask({"output_target", "max_user_value"});
  pb::Output answer;
  EXPECT_EQ(Outcome(Update(request, &answer)), "cannot set an output target while in a cutoff condition");
  EXPECT_FLOAT_EQ(Output().userMax, 2000);  // the range after it was not changed
}

// LogCapture collects log output for the length of this test. The alias text must not appear, so
// the UpdateOutput request is not logged. UpdatePowertrain, by contrast, does show up once in its
// own test.
TEST_F(OutputCallsTest, UpdateOutputIsNotLogged) {
  ::thraxel::testing::LogCapture log;
  pb::UpdateOutputRequest request;
  request.mutable_output()->set_name(kOutput);
  request.mutable_output()->set_alias("quiet-output");
  *request.mutable_mask() = Mask({"alias"});
  pb::Output answer;
  ASSERT_TRUE(Update(request, &answer).ok());
  // Checked by content, because any log line carrying the alias would count.
  EXPECT_FALSE(log.Contains("quiet-output"));
}

// Only the alias and the target are set here. The type, the protocols, the cutoff at 1000, the
// signal name and the system and user ranges come from the fake's defaults.
TEST_F(OutputCallsTest, OutputConversion) {
  Output().alias = "esc";
  Output().target = protocol::NewOutputTarget(protocol::OutputID{1}, true, 1400, 30);
  pb::ListOutputsResponse list;
  ASSERT_TRUE(stub_->ListOutputs(Context().get(), pb::ListOutputsRequest(), &list).ok());
  ASSERT_EQ(list.outputs_size(), 1);
  const pb::Output& output = list.outputs(0);
  EXPECT_EQ(output.name(), kOutput);
  EXPECT_FALSE(output.closed());
  EXPECT_EQ(output.alias(), "esc");
  EXPECT_EQ(output.output_type(), pb::OutputType::ESC);
  ASSERT_EQ(output.supported_protocols_size(), 2);
  // The supported protocols keep the fake's order, and the current protocol is the first of them.
  EXPECT_EQ(static_cast<int>(output.supported_protocols(0)), 1);
  EXPECT_EQ(static_cast<int>(output.supported_protocols(1)), 50);
  EXPECT_EQ(static_cast<int>(output.protocol()), 1);
  EXPECT_TRUE(output.cutoff_target().active());
  EXPECT_FLOAT_EQ(output.cutoff_target().target_value(), 1000);
  EXPECT_FLOAT_EQ(output.output_target().target_value(), 1400);
  EXPECT_FLOAT_EQ(output.output_target().rate_limit_per_second(), 30);
  EXPECT_EQ(output.signal_name(), "/signals/41");
  EXPECT_FLOAT_EQ(output.min_system_value(), 1000);
  EXPECT_FLOAT_EQ(output.max_system_value(), 2000);
  EXPECT_FLOAT_EQ(output.step_size(), 1);
  EXPECT_FLOAT_EQ(output.min_user_value(), 1000);
  EXPECT_FLOAT_EQ(output.max_user_value(), 2000);

  // The range follows the protocol in force; no target: no message.
  Output().protocol = protocol::OutputProtocolType{50};
  Output().target = nullptr;
  ASSERT_TRUE(stub_->ListOutputs(Context().get(), pb::ListOutputsRequest(), &list).ok());
  EXPECT_FLOAT_EQ(list.outputs(0).max_system_value(), 2047);
  EXPECT_FALSE(list.outputs(0).has_output_target());

  // A closed output: its name and `closed` only.
  Output().closed = true;
  ASSERT_TRUE(stub_->ListOutputs(Context().get(), pb::ListOutputsRequest(), &list).ok());
  pb::Output closed;
  closed.set_name(kOutput);
  closed.set_closed(true);
  // Comparing the bytes with a message that holds only name and closed fails if any other field is
  // set.
  EXPECT_EQ(list.outputs(0).SerializeAsString(), closed.SerializeAsString());
}

// The first read is the current state sent when the stream opens. Submit on the fake's watch
// pushes the changed output, which the stream must pass on.
TEST_F(OutputCallsTest, WatchOutputsSendsCurrentThenChanged) {
  auto context = Context();
  auto reader = stub_->WatchOutputs(context.get(), pb::WatchOutputsRequest());
  pb::Output output;
  ASSERT_TRUE(reader->Read(&output));
  EXPECT_EQ(output.alias(), "");
  Output().alias = "changed";
  manager_->outputWatch->Submit(manager_->outputs.at(0));
  ASSERT_TRUE(reader->Read(&output));
  EXPECT_EQ(output.alias(), "changed");
  // TryCancel ends the stream. Reading until Read returns false drains anything still in flight
  // before Finish, and the status must be CANCELLED, not an error from the handler.
  context->TryCancel();
  while (reader->Read(&output)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// --- Timed action sequences ---

pb::TimedActionSequence TwoActions() {
  // Two actions one second apart, both far in the future. Both trigger a cutoff, only the second
  // takes a sample, and their targets are 1200 and 1300.
  pb::TimedActionSequence sequence;
  for (int i = 0; i < 2; ++i) {
    auto* action = sequence.add_sequence();
    action->mutable_action_time()->set_seconds(4102444800 + i);  // 2100-01-01
    action->set_take_sample(i == 1);
    action->set_trigger_cutoff(true);
    auto* target = action->add_output_target_actions();
    target->set_output_name(kOutput);
    SetTarget(target->mutable_output_target(), true, 1200.0F + static_cast<float>(i) * 100, 0);
  }
  return sequence;
}

TEST_F(OutputCallsTest, SequenceIsHandedOverAndAnsweredUnchanged) {
  pb::UpdateTimedActionSequenceRequest request;
  *request.mutable_timed_action_sequence() = TwoActions();
  *request.mutable_mask() = Mask({"sequence"});
  pb::TimedActionSequence answer;
  ASSERT_EQ(Outcome(stub_->UpdateTimedActionSequence(Context().get(), request, &answer)), "OK");
  // Compared as bytes: the answer must be the request's sequence with nothing added or changed.
  EXPECT_EQ(answer.SerializeAsString(), request.timed_action_sequence().SerializeAsString());
  const auto sequence = manager_->sequence();
  ASSERT_EQ(sequence.size(), 2U);
  // The core gets the converted sequence: the second action's first target is 1300, and it takes a
  // sample.
  EXPECT_FLOAT_EQ(sequence[1].targets.at(0).value, 1300);
  EXPECT_TRUE(sequence[1].takeSample);
}

// Each case either fails before the core, leaving the journal empty, or shows that the core
// received the sequence. In the unsupported-path case the sequence has already been handed over
// when "name" is refused, so the call stays in the journal.
TEST_F(OutputCallsTest, SequenceRefusals) {
  const struct {
    const char* what;
    std::function<void(pb::UpdateTimedActionSequenceRequest&)> build;
    std::string outcome;
    std::vector<std::string> calls;
    // No error by default, so only the last case makes the fake's sequence setter fail.
    std::optional<Error> coreRefusal = std::nullopt;
  } cases[] = {
      {"no sequence",
       [](auto& r) { *r.mutable_mask() = Mask({"sequence"}); },
       "timed action sequence field missing",
       {}},
      {"no mask", [](auto& r) { *r.mutable_timed_action_sequence() = TwoActions(); }, "mask field missing", {}},
      {"unsupported path",
       [](auto& r) {
         *r.mutable_timed_action_sequence() = TwoActions();
         *r.mutable_mask() = Mask({"sequence", "name"});
       },
       "unsupported field mask path: name",
       {"SetActionSequence(2 actions)"}},
      {"target without values",
       [](auto& r) {
         *r.mutable_timed_action_sequence() = TwoActions();
         // Removes the target from the second action's only target action. Conversion then fails
         // before the manager is reached.
         r.mutable_timed_action_sequence()
             ->mutable_sequence(1)
             ->mutable_output_target_actions(0)
             ->clear_output_target();
         *r.mutable_mask() = Mask({"sequence"});
       },
       "missing output target in output target action",
       {}},
      {"refused by the core",
       [](auto& r) {
         *r.mutable_timed_action_sequence() = pb::TimedActionSequence();
         *r.mutable_mask() = Mask({"sequence"});
       },
       "sequence cannot be empty",
       {"SetActionSequence(0 actions)"},
       Error("sequence cannot be empty")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manager_->Reset();
    // Set for every case, so a refusal never carries over into a later case.
    manager_->setSequenceError = c.coreRefusal;
    pb::UpdateTimedActionSequenceRequest request;
    c.build(request);
    pb::TimedActionSequence answer;
    EXPECT_EQ(Outcome(stub_->UpdateTimedActionSequence(Context().get(), request, &answer)), c.outcome);
    EXPECT_EQ(manager_->journal.Entries(), c.calls);
  }
}

// The same empty request first succeeds, then fails once clearSequenceError is set. The core's
// message comes back unchanged.
TEST_F(OutputCallsTest, ClearSequenceReportsTheCoreRefusal) {
  const pb::ClearTimedActionSequenceRequest request;
  pb::ClearTimedActionSequenceResponse answer;
  EXPECT_EQ(Outcome(stub_->ClearTimedActionSequence(Context().get(), request, &answer)), "OK");
  manager_->clearSequenceError = Error("sim: board refused");
  EXPECT_EQ(Outcome(stub_->ClearTimedActionSequence(Context().get(), request, &answer)), "sim: board refused");
}

}  // namespace
}  // namespace thraxel::apis::v1::testing
