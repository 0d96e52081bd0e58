// The powertrains manager with core inputs and outputs appearing and
// disappearing, against the real transformations manager and configuration.
#include <gtest/gtest.h>

#include "fixture.h"

namespace thraxel::core {
namespace {

using protocol::OutputType;
using resources::InputType;
using resources::SignalSource;
using testing::Eventually;
using testing::SourceOf;
using Slot = PowertrainInputType;

const Slot kVoltage = Slot::VoltageHVInput;
const Slot kCurrent = Slot::CurrentHallCurrent;
const Slot kThrust = Slot::ForceFZ;

// The fixture provides AddInput, AddOutput, Pt, SnapshotOf, InternalIDs, Changed and the manager_
// and config_ members used below.
class PowertrainsManagerTest : public testing::PowertrainsFixture {};

// On a fresh stand, the compatible inputs and the ESC output are mapped to powertrain 1
// automatically. Powertrains 2 through kPowertrainCount stay empty.
TEST_F(PowertrainsManagerTest, FreshStandMapsPowertrainOneOnly) {
  auto voltage = AddInput("COM3", 1, InputType::VoltageHVInput);
  auto current = AddInput("COM3", 2, InputType::CurrentHallCurrent);
  auto thrust = AddInput("COM3", 3, InputType::ForceFZ);
  auto esc = AddOutput("COM3", 1, OutputType::ESC);

  const std::map<Slot, SignalSource> expected = {
      {kVoltage, SourceOf(voltage)}, {kCurrent, SourceOf(current)}, {kThrust, SourceOf(thrust)}};
  EXPECT_EQ(Pt(1)->Inputs(), expected);
  EXPECT_EQ(Pt(1)->Output(), esc);
  for (PowertrainID id = 2; id <= kPowertrainCount; ++id) {
    EXPECT_TRUE(Pt(id)->Inputs().empty()) << id;
    EXPECT_EQ(Pt(id)->Output(), nullptr) << id;
  }

  // Electrical power and powertrain efficiency; the others need torque and
  // rotation speed.
  ASSERT_TRUE(Eventually([&] { return Pt(1)->DerivedSignals().size() == 2; }));
  // Only powertrain 1's two derived transformations have been handed over.
  EXPECT_EQ(InternalIDs(), (std::vector<std::string>{"internal-pt-1-pst-1", "internal-pt-1-pst-5"}));
  const auto derived = Pt(1)->DerivedSignals();
  EXPECT_TRUE(derived.count(PowertrainSignalType::ElectricalPowerWatt));
  EXPECT_TRUE(derived.count(PowertrainSignalType::PowertrainEfficiencyNewtonPerWatt));

  // The snapshot and the core manager follow.
  ASSERT_TRUE(Eventually([&] {
    // The snapshot updates after the mapping, so the check retries until it holds three inputs and
    // two derived signals.
    auto record = SnapshotOf(1);
    return record && record->derived_size() == 2 && record->inputs_size() == 3;
  }));
  const auto record = *SnapshotOf(1);
  EXPECT_EQ(record.throttle_output().board_serial_number(), "COM3");
  EXPECT_EQ(record.throttle_output().id(), 1);
  // A record is expected to carry four component entries even though no title was set.
  EXPECT_EQ(record.components_size(), 4);
  EXPECT_TRUE(Eventually([&] { return Changed(1); }));

  // Automatic mappings are not saved.
  EXPECT_EQ(config_->PowertrainInput(1, static_cast<int32_t>(kVoltage)).Message(), "no powertrain input specified");
  // Either no stored throttle or one with an empty board counts as unsaved, since both mean the
  // automatic ESC was not written.
  const auto throttle = config_->PowertrainThrottleOutput(1);
  EXPECT_TRUE(!throttle || throttle->BoardID.empty());
}

// Each refused call must return its exact message and leave mappings and configuration untouched.
// The checks after the loop compare against what was set up before it.
TEST_F(PowertrainsManagerTest, RefusedMappingsChangeNothing) {
  AddInput("COM3", 1, InputType::VoltageHVInput);
  AddInput("COM3", 2, InputType::CurrentHallCurrent);
  AddInput("COM3", 3, InputType::ForceFZ);
  auto esc = AddOutput("COM3", 1, OutputType::ESC);
  auto servo = AddOutput("COM3", 2, OutputType::Generic);
  auto undeclared = AddOutput("COM3", 3, OutputType::Unknown);
  auto secondEsc = AddOutput("COM3", 4, OutputType::ESC);
  auto voltage2 = AddInput("COM4", 1, InputType::VoltageHVInput);
  auto thrust2 = AddInput("COM4", 3, InputType::ForceFZ);
  auto infrared = AddInput("COM4", 4, InputType::TemperatureIR);
  auto escValue = AddInput("COM4", 5, InputType::OutputValueEscSignal);
  auto unplugged = AddInput("COM4", 6, InputType::ForceFZ);
  // The input stays registered but closed, for the "input is closed" case.
  unplugged->Close();
  // Powertrain 2 holding voltage2 lets later cases try to reuse it elsewhere, and it is the one
  // mapping expected to be saved.
  ASSERT_TRUE(manager_->SetPowertrainInput(2, kVoltage, SourceOf(voltage2)).ok());
  const auto pt1Before = Pt(1)->Inputs();

  // An input on a board with no fake, and a source naming a transformation that does not exist.
  const auto missingInput = *resources::NewSignalSource(resources::InputID{"COM9", resources::InputNumber(1)}, {});
  const auto missingTransformation = *resources::NewSignalSource({}, "nope");
  const OutputID unknownOutput{"COM9", protocol::OutputID(7)};
  // One byte over the 50-byte title limit.
  const std::string title51(51, 'x');

  struct Case {
    const char* what;
    std::function<Status()> op;
    std::string message;
  };
  const Case cases[] = {
      {"powertrain 0", [&] { return manager_->SetPowertrainInput(0, kVoltage, SourceOf(voltage2)); },
       "invalid powertrain id"},
      {"powertrain 9", [&] { return manager_->ClearPowertrain(9); }, "invalid powertrain id"},
      {"thrust into the voltage slot", [&] { return manager_->SetPowertrainInput(2, kVoltage, SourceOf(thrust2)); },
       "incompatible input types for powertrain assignment"},
      {"a temperature into a slot", [&] { return manager_->SetPowertrainInput(2, kThrust, SourceOf(infrared)); },
       "this input cannot be assigned to a primary powertrain input"},
      {"an unknown input", [&] { return manager_->SetPowertrainInput(2, kThrust, missingInput); },
       "cannot find specified input"},
      {"a closed input", [&] { return manager_->SetPowertrainInput(2, kThrust, SourceOf(unplugged)); },
       "input is closed"},
      {"an unknown transformation", [&] { return manager_->SetPowertrainInput(2, kThrust, missingTransformation); },
       "cannot find specified transformations"},
      {"an input of another powertrain", [&] { return manager_->SetPowertrainInput(3, kVoltage, SourceOf(voltage2)); },
       "this input is already mapped somewhere else"},
      {"another powertrain's input as extra input",
       [&] { return manager_->SetPowertrainExtraInputs(3, {SourceOf(voltage2)}); },
       "this input is already mapped somewhere else"},
      {"an output value as extra input", [&] { return manager_->SetPowertrainExtraInputs(2, {SourceOf(escValue)}); },
       "cannot assign an output signal value as an extra input mapping"},
      {"an extra input twice",
       [&] {
         // The same source twice is refused as a duplicate, even though the input itself is free.
         return manager_->SetPowertrainExtraInputs(2, {SourceOf(infrared), SourceOf(infrared)});
       },
       "duplicate signal sources found"},
      {"a servo as throttle", [&] { return manager_->SetPowertrainOutput(2, servo->ID()); },
       "can only assign ESC type outputs as primary powertrain output"},
      {"powertrain 1's throttle", [&] { return manager_->SetPowertrainOutput(2, esc->ID()); },
       "this output is already mapped somewhere else"},
      {"an unknown throttle", [&] { return manager_->SetPowertrainOutput(2, unknownOutput); }, "invalid OutputID"},
      {"an ESC as extra output", [&] { return manager_->SetPowertrainExtraOutputs(2, {secondEsc->ID()}); },
       "for safety reasons, cannot assign ESC type outputs as secondary powertrain output"},
      {"an ESC among extra outputs",
       [&] {
         // One ESC in the list refuses the whole list; the servo is not applied either, since the
         // extra outputs stay empty.
         return manager_->SetPowertrainExtraOutputs(2, {servo->ID(), secondEsc->ID()});
       },
       "for safety reasons, cannot assign ESC type outputs as secondary powertrain output"},
      {"an undeclared output as extra output",
       [&] { return manager_->SetPowertrainExtraOutputs(2, {undeclared->ID()}); },
       "cannot assign an unknown output type as extra output mapping"},
      {"an unknown extra output", [&] { return manager_->SetPowertrainExtraOutputs(2, {unknownOutput}); },
       "cannot find all specified outputs"},
      {"powertrain 1's throttle as extra output", [&] { return manager_->SetPowertrainExtraOutputs(2, {esc->ID()}); },
       "this output is already mapped somewhere else"},
      {"a 51-byte title",
       [&] { return manager_->SetPowertrainComponentTitle(2, PowertrainComponentType::Motor, title51); },
       "component name exceeds 50 characters"},
      {"a slot that does not exist", [&] { return manager_->SetPowertrainInput(2, Slot::Unknown, SourceOf(thrust2)); },
       "invalid powertrain input type"},
  };
  // Each lambda runs once in order, and the messages are compared as exact text.
  for (const Case& c : cases) {
    EXPECT_EQ(c.op().Message(), c.message) << c.what;
  }

  EXPECT_EQ(Pt(1)->Inputs(), pt1Before);
  EXPECT_EQ(Pt(1)->Output(), esc);
  // All the refused calls on powertrain 2 left only its voltage mapping.
  EXPECT_EQ(Pt(2)->Inputs(), (std::map<Slot, SignalSource>{{kVoltage, SourceOf(voltage2)}}));
  EXPECT_EQ(Pt(2)->Output(), nullptr);
  EXPECT_TRUE(Pt(2)->ExtraInputs().empty());
  EXPECT_TRUE(Pt(2)->ExtraOutputs().empty());
  EXPECT_TRUE(Pt(3)->Inputs().empty());
  EXPECT_EQ(Pt(2)->ComponentTitles().at(PowertrainComponentType::Motor), "");
  // Only the accepted voltage mapping was written; the refused thrust mapping left nothing saved.
  EXPECT_EQ(config_->PowertrainInput(2, static_cast<int32_t>(kVoltage)).value(), SourceOf(voltage2));
  EXPECT_EQ(config_->PowertrainInput(2, static_cast<int32_t>(kThrust)).Message(), "no powertrain input specified");
}

// Explicit mappings are written to the configuration. ClearPowertrain removes one powertrain's
// throttle, extras and titles together and frees them for other powertrains.
TEST_F(PowertrainsManagerTest, AcceptedMappingsAreSavedAndClearedTogether) {
  auto servo = AddOutput("COM3", 2, OutputType::Generic);
  auto esc = AddOutput("COM3", 1, OutputType::ESC);  // powertrain 1 takes it
  auto secondEsc = AddOutput("COM3", 4, OutputType::ESC);
  auto infrared = AddInput("COM4", 4, InputType::TemperatureIR);
  auto thrust = AddInput("COM4", 3, InputType::ForceFZ);  // powertrain 1 takes it

  // Setting what powertrain 1 took by itself keeps it from now on.
  ASSERT_TRUE(manager_->SetPowertrainInput(1, kThrust, SourceOf(thrust)).ok());
  // Unlike the automatic mapping, an explicit set is stored even though it matches what was
  // already assigned.
  EXPECT_EQ(config_->PowertrainInput(1, static_cast<int32_t>(kThrust)).value(), SourceOf(thrust));

  ASSERT_TRUE(manager_->SetPowertrainOutput(2, secondEsc->ID()).ok());
  ASSERT_TRUE(manager_->SetPowertrainExtraOutputs(2, {servo->ID()}).ok());
  ASSERT_TRUE(manager_->SetPowertrainExtraInputs(2, {SourceOf(infrared)}).ok());
  EXPECT_EQ(Pt(2)->Output(), secondEsc);
  EXPECT_EQ(Pt(2)->ExtraOutputs(), std::vector<OutputID>{servo->ID()});
  EXPECT_EQ(Pt(2)->ExtraInputs(), std::vector<SignalSource>{SourceOf(infrared)});
  // The configuration keeps secondEsc's output number, 4.
  EXPECT_EQ(config_->PowertrainThrottleOutput(2)->OutputID, 4);
  EXPECT_EQ(config_->PowertrainExtraOutputs(2).size(), 1u);
  // A servo driven by powertrain 2 is not powertrain 3's.
  EXPECT_EQ(manager_->SetPowertrainExtraOutputs(3, {servo->ID()}).Message(),
            "this output is already mapped somewhere else");

  // The title limit counts bytes, not characters. 50 ASCII bytes pass and 51 fail; 25 two-byte
  // characters (50 bytes) pass and 26 (52 bytes) fail.
  struct Title {
    std::string title;
    bool stored;
  };
  std::string twoByte;
  for (int i = 0; i < 25; ++i) twoByte += "\xC3\xA9";  // 25 x U+00E9: 50 bytes
  const Title titles[] = {
      {std::string(50, 'p'), true}, {std::string(51, 'p'), false}, {twoByte, true}, {twoByte + "\xC3\xA9", false}};
  for (const Title& t : titles) {
    const Status st = manager_->SetPowertrainComponentTitle(2, PowertrainComponentType::Propeller, t.title);
    EXPECT_EQ(st.ok(), t.stored) << t.title.size() << " bytes";
    // A refused title leaves the previous one, so only accepted rows are checked against the
    // stored title.
    if (t.stored) {
      EXPECT_EQ(Pt(2)->ComponentTitles().at(PowertrainComponentType::Propeller), t.title);
    }
  }
  // The last row was refused, so the 50-byte twoByte title is what remains saved.
  EXPECT_EQ(config_->PowertrainComponentName(2, static_cast<int32_t>(PowertrainComponentType::Propeller)), twoByte);
  ASSERT_TRUE(Eventually([&] {
    auto r = SnapshotOf(2);
    // The propeller is expected to be the record's first component.
    return r && r->extra_outputs_size() == 1 && r->extra_inputs_size() == 1 && r->components(0).name() == twoByte;
  }));

  ASSERT_TRUE(manager_->ClearPowertrain(2).ok());
  EXPECT_EQ(Pt(2)->Output(), nullptr);
  EXPECT_TRUE(Pt(2)->ExtraOutputs().empty());
  EXPECT_TRUE(Pt(2)->ExtraInputs().empty());
  EXPECT_EQ(Pt(2)->ComponentTitles().at(PowertrainComponentType::Propeller), "");
  // Clearing also deletes the saved throttle, not just the live mapping.
  EXPECT_FALSE(config_->PowertrainThrottleOutput(2).has_value());
  // What powertrain 2 released is free again.
  EXPECT_TRUE(manager_->SetPowertrainOutput(3, secondEsc->ID()).ok());
  EXPECT_TRUE(manager_->SetPowertrainExtraInputs(3, {SourceOf(infrared)}).ok());
  // Clearing powertrain 2 does not touch powertrain 1's automatic ESC.
  EXPECT_EQ(Pt(1)->Output(), esc);
}

TEST_F(PowertrainsManagerTest, UnpluggedThrustIsStandedInForAndComesBack) {
  AddInput("COM3", 1, InputType::VoltageHVInput);
  AddInput("COM3", 2, InputType::CurrentHallCurrent);
  auto thrust = AddInput("COM3", 3, InputType::ForceFZ);
  ASSERT_TRUE(manager_->SetPowertrainInput(1, kThrust, SourceOf(thrust)).ok());
  ASSERT_TRUE(Eventually([&] { return InternalIDs().size() == 2; }));

  // Unplugged: the slot is not offered, but the derived signals stay.
  thrust->Close();
  // Adding any input makes the manager re-evaluate, so the closed thrust input is already treated
  // as gone at the checks below.
  AddInput("COM3", 9, InputType::TemperatureIR);  // an update
  EXPECT_EQ(Pt(1)->Inputs().count(kThrust), 0u);
  EXPECT_EQ(Pt(1)->Inputs().size(), 2u);
  // The derived signals are kept even though a slot they need is empty.
  EXPECT_EQ(InternalIDs(), (std::vector<std::string>{"internal-pt-1-pst-1", "internal-pt-1-pst-5"}));

  // A free thrust input stands in, without being saved.
  auto standIn = AddInput("COM5", 3, InputType::ForceFZ);
  EXPECT_EQ(Pt(1)->Inputs().at(kThrust), SourceOf(standIn));
  EXPECT_EQ(config_->PowertrainInput(1, static_cast<int32_t>(kThrust)).value(), SourceOf(thrust));

  // Plugged in again: the configured input takes its slot back.
  auto replugged = AddInput("COM3", 3, InputType::ForceFZ);
  EXPECT_EQ(Pt(1)->Inputs().at(kThrust), SourceOf(replugged));
  // The stand-in is free for others now.
  EXPECT_TRUE(manager_->SetPowertrainInput(2, kThrust, SourceOf(standIn)).ok());
  ASSERT_TRUE(Eventually([&] {
    auto r = SnapshotOf(1);
    return r && r->inputs_size() == 3 && r->inputs(2).signal_source().input_id().board_serial_number() == "COM3";
  }));
}

// Closed outputs leave their powertrains while their saved mappings remain. Outputs re-added with
// configured IDs return to their powertrain, and an unconfigured ESC goes to powertrain 1.
TEST_F(PowertrainsManagerTest, OutputsLeaveWhenClosedAndComeBackFromTheConfiguration) {
  auto esc = AddOutput("COM3", 1, OutputType::ESC);
  auto esc2 = AddOutput("COM3", 2, OutputType::ESC);
  auto servo = AddOutput("COM3", 3, OutputType::Generic);
  ASSERT_EQ(Pt(1)->Output(), esc);
  ASSERT_TRUE(manager_->SetPowertrainOutput(2, esc2->ID()).ok());
  ASSERT_TRUE(manager_->SetPowertrainExtraOutputs(2, {servo->ID()}).ok());

  // The board goes away.
  esc->Close();
  esc2->Close();
  servo->Close();
  // Removal follows the close notifications, so the test waits for it.
  ASSERT_TRUE(Eventually([&] { return Pt(1)->Output() == nullptr && Pt(2)->Output() == nullptr; }));
  ASSERT_TRUE(Eventually([&] { return Pt(2)->ExtraOutputs().empty(); }));
  EXPECT_EQ(config_->PowertrainThrottleOutput(2)->OutputID, 2);  // the mapping survives

  // And comes back, its outputs in another order: powertrain 2 gets its own
  // back, powertrain 1 the first ESC output nobody has configured.
  auto esc2Again = AddOutput("COM3", 2, OutputType::ESC);
  // esc2Again arrives before escAgain, yet powertrain 1 does not take it, because it is configured
  // for powertrain 2.
  auto servoAgain = AddOutput("COM3", 3, OutputType::Generic);
  auto escAgain = AddOutput("COM3", 1, OutputType::ESC);
  EXPECT_EQ(Pt(2)->Output(), esc2Again);
  EXPECT_EQ(Pt(2)->ExtraOutputs(), std::vector<OutputID>{servoAgain->ID()});
  EXPECT_EQ(Pt(1)->Output(), escAgain);
}

}  // namespace
}  // namespace thraxel::core
