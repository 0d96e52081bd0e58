// Powertrains through the API: every mask path, names that do not parse, the
// conversion and the watch.
#include <gtest/gtest.h>

#include "io_fixture.h"
#include "resources/input_names.h"
#include "support/log_capture.h"

namespace thraxel::apis::v1::testing {
namespace {

// Fixture for UpdatePowertrain and the other powertrain calls over the shared server.
class PowertrainCallsTest : public IoCallsTest {
 protected:
  // Each call gets its own deadline context, as in the output tests.
  grpc::Status Update(const pb::UpdatePowertrainRequest& request, pb::Powertrain* answer) {
    return stub_->UpdatePowertrain(Context().get(), request, answer);
  }
};

// Each row is a mask path with the values it needs and the manager call it must produce; the 3
// comes from /powertrains/3. A throttle or thrust path whose field is left empty becomes a Remove
// call, and "name" produces no call at all.
TEST_F(PowertrainCallsTest, EachPathCallsTheManager) {
  // An input name and a transformation name. Both are accepted as sources, as the thrust and
  // extra_input_names rows show.
  const char* input = "/boards/sim/inputs/1";
  const char* transformation = "/transformations/t1";
  const struct {
    const char* path;
    std::function<void(pb::Powertrain&)> values;
    std::vector<std::string> calls;
  } cases[] = {
      {"name", [](pb::Powertrain&) {}, {}},
      {"throttle_output_name",
       [](pb::Powertrain& p) { p.set_throttle_output_name("/boards/sim/outputs/1"); },
       {"SetPowertrainOutput(3, {1 sim})"}},
      {"throttle_output_name", [](pb::Powertrain&) {}, {"RemovePowertrainOutput(3)"}},
      {"voltage_input_name", [&](pb::Powertrain& p) { p.set_voltage_input_name(input); }, {"SetPowertrainInput(3, 1)"}},
      {"current_input_name", [&](pb::Powertrain& p) { p.set_current_input_name(input); }, {"SetPowertrainInput(3, 2)"}},
      {"thrust_input_name",
       [&](pb::Powertrain& p) { p.set_thrust_input_name(transformation); },
       {"SetPowertrainInput(3, 3)"}},
      {"thrust_input_name", [](pb::Powertrain&) {}, {"RemovePowertrainInput(3, 3)"}},
      {"torque_input_name", [&](pb::Powertrain& p) { p.set_torque_input_name(input); }, {"SetPowertrainInput(3, 4)"}},
      {"rotation_speed_input_name",
       [&](pb::Powertrain& p) { p.set_rotation_speed_input_name(input); },
       {"SetPowertrainInput(3, 5)"}},
      {"extra_input_names",
       [&](pb::Powertrain& p) {
         p.add_extra_input_names(input);
         p.add_extra_input_names(transformation);
       },
       {"SetPowertrainExtraInputs(3, 2 sources)"}},
      {"extra_output_names",
       [](pb::Powertrain& p) { p.add_extra_output_names("/boards/sim/outputs/1"); },
       {"SetPowertrainExtraOutputs(3, 1 outputs)"}},
      {"esc_display_name",
       [](pb::Powertrain& p) { p.set_esc_display_name("E"); },
       {"SetPowertrainComponentTitle(3, 1, E)"}},
      {"motor_display_name",
       [](pb::Powertrain& p) { p.set_motor_display_name("M"); },
       {"SetPowertrainComponentTitle(3, 2, M)"}},
      {"propeller_display_name",
       [](pb::Powertrain& p) { p.set_propeller_display_name("P"); },
       {"SetPowertrainComponentTitle(3, 3, P)"}},
      {"power_source_display_name",
       [](pb::Powertrain& p) { p.set_power_source_display_name("S"); },
       {"SetPowertrainComponentTitle(3, 4, S)"}},
  };
  // The second pass adds powertrain_signals after the path, and the update refuses it. The journal
  // is still expected unchanged, so powertrain paths take effect at once when reached.
  for (bool thenUnsupported : {false, true}) {
    for (const auto& c : cases) {
      // The trace shows the path and the pass. Throttle and thrust each appear twice, so those
      // rows differ only in their values and expected call.
      SCOPED_TRACE(std::string(c.path) + (thenUnsupported ? " then powertrain_signals" : ""));
      manager_->Reset();
      pb::UpdatePowertrainRequest request;
      request.mutable_powertrain()->set_name("/powertrains/3");
      c.values(*request.mutable_powertrain());
      request.mutable_mask()->add_paths(c.path);
      if (thenUnsupported) request.mutable_mask()->add_paths("powertrain_signals");
      pb::Powertrain answer;
      EXPECT_EQ(Outcome(Update(request, &answer)),
                thenUnsupported ? "unsupported field mask path: powertrain_signals" : "OK");
      EXPECT_EQ(manager_->journal.Entries(), c.calls);
    }
  }
}

// The name is checked before the mask, so "no mask" gives its message only when the name is valid.
TEST_F(PowertrainCallsTest, RefusalsEndTheCall) {
  // The misspelled segment makes the signal source lookup fail. The expected message comes from
  // that same lookup, not a copied literal.
  const std::string badInput = "/boards/sim/inputz/1";
  const struct {
    const char* what;
    std::function<void(pb::UpdatePowertrainRequest&)> build;
    std::string outcome;
    std::vector<std::string> calls;
  } cases[] = {
      {"no powertrain", [](auto& r) { *r.mutable_mask() = Mask({"name"}); }, "powertrain field missing", {}},
      {"no name",
       [](auto& r) { r.mutable_powertrain()->set_esc_display_name("x"); },
       "powertrain name field missing",
       {}},
      {"singular prefix",
       [](auto& r) { r.mutable_powertrain()->set_name("/powertrain/3"); },
       "powertrain name field of incorrect format",
       {}},
      {"out of range",
       [](auto& r) { r.mutable_powertrain()->set_name("/powertrains/9"); },
       "invalid powertrain id",
       {}},
      // Would wrap around to powertrain 1 in 32 bits.
      {"too large for a powertrain number",
       [](auto& r) { r.mutable_powertrain()->set_name("/powertrains/4294967297"); },
       "invalid powertrain id",
       {}},
      {"no mask", [](auto& r) { r.mutable_powertrain()->set_name("/powertrains/1"); }, "mask field missing", {}},
      {"bad extra input stops before the manager",
       [&](auto& r) {
         // motor_display_name is applied first and stays in the journal. The second extra input
         // fails to parse, so neither the extra inputs nor esc_display_name reaches the manager.
         r.mutable_powertrain()->set_name("/powertrains/1");
         r.mutable_powertrain()->set_motor_display_name("M");
         r.mutable_powertrain()->add_extra_input_names("/boards/sim/inputs/1");
         r.mutable_powertrain()->add_extra_input_names(badInput);
         *r.mutable_mask() = Mask({"motor_display_name", "extra_input_names", "esc_display_name"});
       },
       resources::InputNameToSignalSource(badInput).Message(),
       {"SetPowertrainComponentTitle(1, 2, M)"}},
      {"bad throttle output",
       [](auto& r) {
         // An input name where an output is expected fails at parsing, with the same message
         // UpdateOutput gives.
         r.mutable_powertrain()->set_name("/powertrains/1");
         r.mutable_powertrain()->set_throttle_output_name("/boards/sim/inputs/1");
         *r.mutable_mask() = Mask({"throttle_output_name"});
       },
       "output name of incorrect format",
       {}},
      {"manager refuses",
       [](auto& r) {
         // Output 7 parses, but the manager refuses it. esc_display_name comes after it and is
         // never applied.
         r.mutable_powertrain()->set_name("/powertrains/1");
         r.mutable_powertrain()->set_throttle_output_name("/boards/sim/outputs/7");
         *r.mutable_mask() = Mask({"throttle_output_name", "esc_display_name"});
       },
       "output not found in board",
       {"SetPowertrainOutput(1, {7 sim})"}},
  };
  // Reset before each case, so every journal holds only that case's calls.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manager_->Reset();
    pb::UpdatePowertrainRequest request;
    c.build(request);
    pb::Powertrain answer;
    EXPECT_EQ(Outcome(Update(request, &answer)), c.outcome);
    EXPECT_EQ(manager_->journal.Entries(), c.calls);
  }
}

TEST_F(PowertrainCallsTest, AnswerAndListShowThePowertrain) {
  ::thraxel::testing::LogCapture log;
  auto& two = *manager_->powertrains.at(1);
  // Set in descending order, while the answer must list them ascending by type. The numbers 101
  // and 105 become the signal names /signals/101 and /signals/105.
  two.derived = {{core::PowertrainSignalType::PowertrainEfficiencyNewtonPerWatt, 105},
                 {core::PowertrainSignalType::ElectricalPowerWatt, 101}};
  // Set directly on the fake, not through the mask, yet the answer must list it.
  two.extraOutputs = {core::OutputID{"sim", protocol::OutputID{1}}};

  pb::UpdatePowertrainRequest request;
  request.mutable_powertrain()->set_name("/powertrains/2");
  request.mutable_powertrain()->set_throttle_output_name("/boards/sim/outputs/1");
  request.mutable_powertrain()->set_thrust_input_name("/boards/sim/inputs/1");
  request.mutable_powertrain()->set_rotation_speed_input_name("/transformations/rpm");
  request.mutable_powertrain()->add_extra_input_names("/boards/sim/inputs/2");
  request.mutable_powertrain()->set_propeller_display_name("10x4.5");
  *request.mutable_mask() = Mask({"throttle_output_name", "thrust_input_name", "rotation_speed_input_name",
                                  "extra_input_names", "propeller_display_name"});
  pb::Powertrain answer;
  ASSERT_EQ(Outcome(Update(request, &answer)), "OK");
  // The log mentions UpdatePowertrain once for this one call.
  EXPECT_EQ(log.Count("UpdatePowertrain"), 1U);

  EXPECT_EQ(answer.name(), "/powertrains/2");
  EXPECT_EQ(answer.throttle_output_name(), "/boards/sim/outputs/1");
  EXPECT_EQ(answer.thrust_input_name(), "/boards/sim/inputs/1");
  EXPECT_EQ(answer.rotation_speed_input_name(), "/transformations/rpm");
  // Fields that are not in the mask stay empty in the answer.
  EXPECT_EQ(answer.voltage_input_name(), "");
  ASSERT_EQ(answer.extra_input_names_size(), 1);
  EXPECT_EQ(answer.extra_input_names(0), "/boards/sim/inputs/2");
  ASSERT_EQ(answer.extra_output_names_size(), 1);
  EXPECT_EQ(answer.extra_output_names(0), "/boards/sim/outputs/1");
  EXPECT_EQ(answer.propeller_display_name(), "10x4.5");
  EXPECT_EQ(answer.motor_display_name(), "");
  ASSERT_EQ(answer.powertrain_signals_size(), 2);  // ascending type
  EXPECT_EQ(answer.powertrain_signals(0).type(), pb::PowertrainSignalType(1));
  EXPECT_EQ(answer.powertrain_signals(0).signal_name(), "/signals/101");
  EXPECT_EQ(answer.powertrain_signals(1).type(), pb::PowertrainSignalType(5));
  EXPECT_EQ(answer.powertrain_signals(1).signal_name(), "/signals/105");

  pb::ListPowertrainsResponse list;
  ASSERT_TRUE(stub_->ListPowertrains(Context().get(), pb::ListPowertrainsRequest(), &list).ok());
  // All eight powertrains are listed. Index 1 is powertrain 2, and it must match the update's
  // answer byte for byte.
  ASSERT_EQ(list.powertrains_size(), 8);
  EXPECT_EQ(list.powertrains(1).SerializeAsString(), answer.SerializeAsString());
  EXPECT_EQ(list.powertrains(7).name(), "/powertrains/8");
}

// The same name checks as UpdatePowertrain. 0 is out of range, and -4294967295, which equals 1
// modulo 2^32, must also be refused.
TEST_F(PowertrainCallsTest, ClearPowertrain) {
  const struct {
    std::string name;
    std::string outcome;
  } cases[] = {
      {"/powertrains/4", "OK"},
      {"/powertrain/4", "powertrain name field of incorrect format"},
      {"/powertrains/0", "invalid powertrain id"},
      {"/powertrains/-4294967295", "invalid powertrain id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::ClearPowertrainRequest request;
    request.set_name(c.name);
    pb::ClearPowertrainResponse answer;
    EXPECT_EQ(Outcome(stub_->ClearPowertrain(Context().get(), request, &answer)), c.outcome);
  }
  // Set after the loop, so every earlier case sees a manager that clears without error.
  manager_->clearPowertrainError = Error("powertrain busy");
  pb::ClearPowertrainRequest request;
  request.set_name("/powertrains/1");
  pb::ClearPowertrainResponse answer;
  EXPECT_EQ(Outcome(stub_->ClearPowertrain(Context().get(), request, &answer)), "powertrain busy");
}

// The watch first sends all eight powertrains in order, then one message for each Submit.
TEST_F(PowertrainCallsTest, WatchPowertrainsSendsAllThenChanged) {
  auto context = Context();
  auto reader = stub_->WatchPowertrains(context.get(), pb::WatchPowertrainsRequest());
  pb::Powertrain powertrain;
  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(reader->Read(&powertrain));
    EXPECT_EQ(powertrain.name(), "/powertrains/" + std::to_string(i));
  }
  // Index 5 holds /powertrains/6. Its motor title is what the next read must carry.
  manager_->powertrains.at(5)->titles[core::PowertrainComponentType::Motor] = "M6";
  manager_->powertrainWatch->Submit(manager_->powertrains.at(5));
  ASSERT_TRUE(reader->Read(&powertrain));
  EXPECT_EQ(powertrain.motor_display_name(), "M6");
  // Cancel, then drain until Read returns false, so Finish reports the cancellation.
  context->TryCancel();
  while (reader->Read(&powertrain)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace thraxel::apis::v1::testing
