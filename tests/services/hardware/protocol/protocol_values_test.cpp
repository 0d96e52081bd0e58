#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "services/hardware/protocol/protocol.h"

namespace thraxel::protocol {
namespace {

TEST(ProtocolEnumerations, KeepTheApiNumbers) {
  EXPECT_EQ(OutputTypeUnknown, 0);
  EXPECT_EQ(OutputTypeESC, 1);
  EXPECT_EQ(OutputTypeGeneric, 2);

  const std::vector<OutputProtocolType> protocols = {
      OutputProtocolUnknown,          OutputProtocolStandardPwm50Hz,  OutputProtocolStandardPwm100Hz,
      OutputProtocolStandardPwm200Hz, OutputProtocolStandardPwm300Hz, OutputProtocolStandardPwm400Hz,
      OutputProtocolStandardPwm500Hz, OutputProtocolDshot150,         OutputProtocolDshot300,
      OutputProtocolDshot600,         OutputProtocolDshot1200,        OutputProtocolOneshot42,
      OutputProtocolOneshot125,       OutputProtocolMultishot};
  for (std::size_t i = 0; i < protocols.size(); ++i) EXPECT_EQ(protocols[i], static_cast<int>(i));

  EXPECT_EQ(InputGroupTypeUnknown, 0);
  EXPECT_EQ(InputGroupTypeDifferentialForce, 1);

  const std::vector<InputType> inputs = {InputTypeUnknown,
                                         InputTypeUncalibratedLoadCell,
                                         InputTypeUncalibratedMainHVInput,
                                         InputTypeUncalibratedHallCurrent,
                                         InputTypeUncalibratedGeneralAnalogInput,
                                         InputTypeUncalibratedPT100,
                                         InputTypeVoltageHVInput,
                                         InputTypeVoltageGeneralAnalogInput,
                                         InputTypeCurrentHallCurrent,
                                         InputTypeForceFX,
                                         InputTypeForceFY,
                                         InputTypeForceFZ,
                                         InputTypeTorqueMX,
                                         InputTypeTorqueMY,
                                         InputTypeTorqueMZ,
                                         InputTypeRotationSpeed,
                                         InputTypeOutputValueEscSignal,
                                         InputTypeOutputValueServoSignal,
                                         InputTypeAccelerometerAX,
                                         InputTypeAccelerometerAY,
                                         InputTypeAccelerometerAZ,
                                         InputTypeAccelerometerVibrationLevel,
                                         InputTypeTemperatureIR,
                                         InputTypeTemperaturePT100,
                                         InputTypeAirspeedDifferentialPressure,
                                         InputTypeVoltageVin};
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(inputs[i], static_cast<int>(i));
}

TEST(ProtocolDefinitions, AnswerWhatTheyWereBuiltWith) {
  auto input = NewInputDefinition(5, InputTypeRotationSpeed, -1.5f, 3141.5928f);
  EXPECT_EQ(input->ID(), 5);
  EXPECT_EQ(input->Type(), InputTypeRotationSpeed);
  EXPECT_EQ(input->SystemRange(), (Range{-1.5f, 3141.5928f}));

  auto pwm = NewOutputProtocolDefinition(OutputProtocolStandardPwm50Hz, 700, 2300, 1, 1000);
  EXPECT_EQ(pwm->Type(), OutputProtocolStandardPwm50Hz);
  EXPECT_EQ(pwm->Min(), 700);
  EXPECT_EQ(pwm->Max(), 2300);
  EXPECT_EQ(pwm->Step(), 1);
  EXPECT_EQ(pwm->Default(), 1000);

  auto dshot = NewOutputProtocolDefinition(OutputProtocolDshot300, 0, 2047, 1, 0);
  auto output = NewOutputDefinition(2, 9, OutputTypeGeneric, {pwm, dshot});
  EXPECT_EQ(output->ID(), 2);
  EXPECT_EQ(output->InputID(), 9);
  EXPECT_EQ(output->Type(), OutputTypeGeneric);
  ASSERT_EQ(output->SupportedProtocols().size(), 2u);
  EXPECT_EQ(output->SupportedProtocols()[0], pwm);
  EXPECT_EQ(output->SupportedProtocols()[1], dshot);

  EXPECT_EQ(FindSupportedProtocol(*output, OutputProtocolDshot300), dshot);
  EXPECT_EQ(FindSupportedProtocol(*output, OutputProtocolStandardPwm100Hz), nullptr);
  EXPECT_EQ(FindSupportedProtocol(*output, OutputProtocolUnknown), nullptr);

  auto group = NewInputGroup(InputGroupTypeDifferentialForce, {input});
  EXPECT_EQ(group->Type(), InputGroupTypeDifferentialForce);
  ASSERT_EQ(group->Inputs().size(), 1u);
  EXPECT_EQ(group->Inputs()[0], input);
}

TEST(ProtocolTargets, AnswerWhatTheyWereBuiltWith) {
  auto target = NewOutputTarget(3, true, 1500.5f, 100);
  EXPECT_EQ(target->OutputID(), 3);
  EXPECT_TRUE(target->Active());
  EXPECT_EQ(target->Value(), 1500.5f);
  EXPECT_EQ(target->RateLimit(), 100);

  const resources::TimePoint at{std::chrono::nanoseconds(1'700'000'000'123'456'789)};
  auto timed = NewTimedOutputTarget(at, target);
  EXPECT_EQ(timed->Timestamp(), at);
  EXPECT_EQ(timed->Target(), target);

  EXPECT_EQ(NewBoardParameter(2, 0x5678), BoardParameter(2, 0x5678));
  EXPECT_EQ(BoardParameter(7, 9).ParameterID(), 7u);
  EXPECT_EQ(BoardParameter(7, 9).Data(), 9u);
}

TEST(ProtocolHandshake, AnswersItsFields) {
  auto input = NewInputDefinition(1, InputTypeForceFZ, -1, 1);
  auto output = NewOutputDefinition(1, 1, OutputTypeESC,
                                    {NewOutputProtocolDefinition(OutputProtocolStandardPwm50Hz, 700, 2300, 1, 1000)});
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
  EXPECT_EQ(hs->Inputs(), std::vector<InputDefinitionPtr>{input});
  EXPECT_EQ(hs->Outputs(), std::vector<OutputDefinitionPtr>{output});
  EXPECT_TRUE(hs->InputGroups().empty());
}

TEST(ProtocolInputStream, FuncSinkForwardsEverySample) {
  std::vector<float> values;
  auto sink = NewInputStreamFunc([&](resources::TimePoint, bool active, float value) {
    EXPECT_TRUE(active);
    values.push_back(value);
  });
  sink->Write(resources::TimePoint{}, true, 1);
  sink->Write(resources::TimePoint{}, true, 2);
  EXPECT_EQ(values, (std::vector<float>{1, 2}));
  NewInputStreamFunc(nullptr)->Write(resources::TimePoint{}, false, 0);  // a sink without function drops
}

TEST(ProtocolReceiver, ReceivesWhatTheSenderHandsOver) {
  auto channel = std::make_shared<Channel<Error>>(0);
  Receiver<Error> errors(channel);
  Receiver<Error> copy = errors;
  EXPECT_TRUE(errors.SameChannel(copy));
  EXPECT_FALSE(errors.TryReceive().has_value());

  std::jthread sender([&] { EXPECT_TRUE(channel->Send(Error("simulated_1: lost"))); });
  auto received = copy.ReceiveFor(std::chrono::seconds(5));
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->Message(), "simulated_1: lost");
  sender.join();

  EXPECT_FALSE(errors.ReceiveFor(std::chrono::milliseconds(1)).has_value());
  channel->Close();
  EXPECT_FALSE(errors.Receive().has_value());

  Receiver<Status> none;
  EXPECT_FALSE(none.Valid());
  EXPECT_FALSE(none.Receive().has_value());
}

}  // namespace
}  // namespace thraxel::protocol
