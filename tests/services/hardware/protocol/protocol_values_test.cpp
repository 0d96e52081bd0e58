/*
 * Pins down the wire numbers of the protocol enumerations, and checks that the definition, target,
 * handshake, input sink and receiver types give back exactly what they were built with. The
 * enumeration tests list every value in order, so each value's index must equal its number. The
 * object tests compare shared pointers by identity, so the accessors must hand back the same
 * instances they were given.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "services/hardware/protocol/protocol.h"

namespace thraxel::protocol {
namespace {

TEST(ProtocolEnumerations, KeepTheApiNumbers) {
  EXPECT_EQ(OutputType::Unknown, 0);
  EXPECT_EQ(OutputType::ESC, 1);
  EXPECT_EQ(OutputType::Generic, 2);

  // Listed in wire order: inserting or reordering a value in the enumeration shifts every later
  // number and fails the loop below.
  const std::vector<OutputProtocolType> protocols = {
      OutputProtocolType::Unknown,          OutputProtocolType::StandardPwm50Hz,  OutputProtocolType::StandardPwm100Hz,
      OutputProtocolType::StandardPwm200Hz, OutputProtocolType::StandardPwm300Hz, OutputProtocolType::StandardPwm400Hz,
      OutputProtocolType::StandardPwm500Hz, OutputProtocolType::Dshot150,         OutputProtocolType::Dshot300,
      OutputProtocolType::Dshot600,         OutputProtocolType::Dshot1200,        OutputProtocolType::Oneshot42,
      OutputProtocolType::Oneshot125,       OutputProtocolType::Multishot};
  for (std::size_t i = 0; i < protocols.size(); ++i) EXPECT_EQ(protocols[i], static_cast<int>(i));

  EXPECT_EQ(InputGroupType::Unknown, 0);
  EXPECT_EQ(InputGroupType::DifferentialForce, 1);

  const std::vector<InputType> inputs = {InputType::Unknown,
                                         InputType::UncalibratedLoadCell,
                                         InputType::UncalibratedMainHVInput,
                                         InputType::UncalibratedHallCurrent,
                                         InputType::UncalibratedGeneralAnalogInput,
                                         InputType::UncalibratedPT100,
                                         InputType::VoltageHVInput,
                                         InputType::VoltageGeneralAnalogInput,
                                         InputType::CurrentHallCurrent,
                                         InputType::ForceFX,
                                         InputType::ForceFY,
                                         InputType::ForceFZ,
                                         InputType::TorqueMX,
                                         InputType::TorqueMY,
                                         InputType::TorqueMZ,
                                         InputType::RotationSpeed,
                                         InputType::OutputValueEscSignal,
                                         InputType::OutputValueServoSignal,
                                         InputType::AccelerometerAX,
                                         InputType::AccelerometerAY,
                                         InputType::AccelerometerAZ,
                                         InputType::AccelerometerVibrationLevel,
                                         InputType::TemperatureIR,
                                         InputType::TemperaturePT100,
                                         InputType::AirspeedDifferentialPressure,
                                         InputType::VoltageVin};
  // Same index-equals-number check as for the protocols, covering all 26 input types from 0 to 25.
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(inputs[i], static_cast<int>(i));
}

TEST(ProtocolDefinitions, AnswerWhatTheyWereBuiltWith) {
  auto input = NewInputDefinition(5, InputType::RotationSpeed, -1.5f, 3141.5928f);
  EXPECT_EQ(input->ID(), 5);
  EXPECT_EQ(input->Type(), InputType::RotationSpeed);
  // Range is compared as a value; the extra parentheses keep the braced initializer from being
  // split into two macro arguments.
  EXPECT_EQ(input->SystemRange(), (Range{-1.5f, 3141.5928f}));

  // The arguments run type, min, max, step, default, as the accessors below confirm.
  auto pwm = NewOutputProtocolDefinition(OutputProtocolType::StandardPwm50Hz, 700, 2300, 1, 1000);
  EXPECT_EQ(pwm->Type(), OutputProtocolType::StandardPwm50Hz);
  EXPECT_EQ(pwm->Min(), 700);
  EXPECT_EQ(pwm->Max(), 2300);
  EXPECT_EQ(pwm->Step(), 1);
  EXPECT_EQ(pwm->Default(), 1000);

  auto dshot = NewOutputProtocolDefinition(OutputProtocolType::Dshot300, 0, 2047, 1, 0);
  auto output = NewOutputDefinition(2, 9, OutputType::Generic, {pwm, dshot});
  EXPECT_EQ(output->ID(), 2);
  EXPECT_EQ(output->InputID(), 9);
  EXPECT_EQ(output->Type(), OutputType::Generic);
  ASSERT_EQ(output->SupportedProtocols().size(), 2u);
  // Pointer equality: the output keeps the protocol definitions it was given, in the given order.
  EXPECT_EQ(output->SupportedProtocols()[0], pwm);
  EXPECT_EQ(output->SupportedProtocols()[1], dshot);

  // The lookup returns the stored definition for a listed type, and nullptr for any type the
  // output does not list, Unknown included.
  EXPECT_EQ(FindSupportedProtocol(*output, OutputProtocolType::Dshot300), dshot);
  EXPECT_EQ(FindSupportedProtocol(*output, OutputProtocolType::StandardPwm100Hz), nullptr);
  EXPECT_EQ(FindSupportedProtocol(*output, OutputProtocolType::Unknown), nullptr);

  auto group = NewInputGroup(InputGroupType::DifferentialForce, {input});
  EXPECT_EQ(group->Type(), InputGroupType::DifferentialForce);
  ASSERT_EQ(group->Inputs().size(), 1u);
  EXPECT_EQ(group->Inputs()[0], input);
}

TEST(ProtocolTargets, AnswerWhatTheyWereBuiltWith) {
  auto target = NewOutputTarget(3, true, 1500.5f, 100);
  EXPECT_EQ(target->OutputID(), 3);
  EXPECT_TRUE(target->Active());
  EXPECT_EQ(target->Value(), 1500.5f);
  EXPECT_EQ(target->RateLimit(), 100);

  // A nanosecond count keeps full precision, so the timestamp must round-trip without loss.
  const resources::TimePoint at{std::chrono::nanoseconds(1'700'000'000'123'456'789)};
  auto timed = NewTimedOutputTarget(at, target);
  EXPECT_EQ(timed->Timestamp(), at);
  // The timed target holds the same target instance it was built with.
  EXPECT_EQ(timed->Target(), target);

  // NewBoardParameter gives a plain value that compares equal to a BoardParameter built directly
  // from the same ID and data.
  EXPECT_EQ(NewBoardParameter(2, 0x5678), BoardParameter(2, 0x5678));
  EXPECT_EQ(BoardParameter(7, 9).ParameterID(), 7u);
  EXPECT_EQ(BoardParameter(7, 9).Data(), 9u);
}

TEST(ProtocolHandshake, AnswersItsFields) {
  auto input = NewInputDefinition(1, InputType::ForceFZ, -1, 1);
  auto output = NewOutputDefinition(1, 1, OutputType::ESC,
                                    {NewOutputProtocolDefinition(OutputProtocolType::StandardPwm50Hz, 700, 2300, 1, 1000)});
  // Designated initializers must follow the declaration order of the handshake's fields, so
  // reordering those fields breaks this call at compile time.
  auto hs = NewHandshake({.displayName = "Board",
                          .expectedFirmwareVersion = "1.0.0",
                          .firmwareVersion = "1.0.1",
                          .modelNumber = "M1",
                          .serialNumber = "00ABCDEF",
                          .inputs = {input},
                          .outputs = {output},
                          .inputGroups = {}});
  EXPECT_EQ(hs->DisplayName(), "Board");
  EXPECT_EQ(hs->ExpectedFirmwareVersion(), "1.0.0");
  EXPECT_EQ(hs->FirmwareVersion(), "1.0.1");
  EXPECT_EQ(hs->ModelNumber(), "M1");
  EXPECT_EQ(hs->SerialNumber(), "00ABCDEF");
  // The input and output lists come back as the same pointers, in the same order.
  EXPECT_EQ(hs->Inputs(), std::vector<InputDefinitionPtr>{input});
  EXPECT_EQ(hs->Outputs(), std::vector<OutputDefinitionPtr>{output});
  EXPECT_TRUE(hs->InputGroups().empty());
}

// The function sink passes each Write straight through, so the values arrive in call order.
TEST(ProtocolInputStream, FuncSinkForwardsEverySample) {
  std::vector<float> values;
  auto sink = NewInputStreamFunc([&](resources::TimePoint, bool active, float value) {
    EXPECT_TRUE(active);
    values.push_back(value);
  });
  sink->Write(resources::TimePoint{}, true, 1);
  sink->Write(resources::TimePoint{}, true, 2);
  EXPECT_EQ(values, (std::vector<float>{1, 2}));
  // A sink built from a null function must accept a Write without calling anything.
  NewInputStreamFunc(nullptr)->Write(resources::TimePoint{}, false, 0);  // a sink without function drops
}

TEST(ProtocolReceiver, ReceivesWhatTheSenderHandsOver) {
  auto channel = std::make_shared<Channel<Error>>(0);
  Receiver<Error> errors(channel);
  // A copied Receiver shares the channel, as SameChannel reports, so either copy can take what is
  // sent.
  Receiver<Error> copy = errors;
  EXPECT_TRUE(errors.SameChannel(copy));
  EXPECT_FALSE(errors.TryReceive().has_value());

  // Sends from another thread while the copy waits in ReceiveFor, which exercises delivery to a
  // blocked receiver.
  std::jthread sender([&] { EXPECT_TRUE(channel->Send(Error("simulated_1: lost"))); });
  auto received = copy.ReceiveFor(std::chrono::seconds(5));
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->Message(), "simulated_1: lost");
  sender.join();

  // Nothing more was sent, so a short ReceiveFor times out empty.
  EXPECT_FALSE(errors.ReceiveFor(std::chrono::milliseconds(1)).has_value());
  channel->Close();
  // After Close, a blocking Receive returns empty instead of waiting forever.
  EXPECT_FALSE(errors.Receive().has_value());

  // A default-built Receiver has no channel: it reports itself invalid, and Receive returns empty
  // rather than blocking.
  Receiver<Status> none;
  EXPECT_FALSE(none.Valid());
  EXPECT_FALSE(none.Receive().has_value());
}

}  // namespace
}  // namespace thraxel::protocol
