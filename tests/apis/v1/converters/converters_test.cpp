// Conversions between core objects and API messages: one round trip (or, for
// one-way conversions, a field-by-field check) per message kind.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>

#include "apis/v1/converters/boards.h"
#include "apis/v1/converters/enums.h"
#include "apis/v1/converters/names.h"
#include "apis/v1/converters/recorder.h"
#include "apis/v1/converters/samples.h"
#include "apis/v1/converters/stored_test.h"
#include "apis/v1/converters/transformations.h"
#include "fakes.h"
#include "resources/wire_enum.h"
#include "services/hardware/protocol/handshake.h"
#include "services/recording/timestamp_conversion.h"
#include "services/signal/service.h"
#include "support/log_capture.h"

namespace thraxel::apis::v1 {
namespace {

using google::protobuf::util::MessageDifferencer;
using namespace std::chrono_literals;
using fakes::FakeBoard;
using fakes::FakeRecorder;
using fakes::FakeSegment;
using fakes::FakeStoredTest;

// 2026-12-15T06:50:25.123456789Z
const resources::TimePoint kTime{std::chrono::nanoseconds(1'797'317'425'123'456'789LL)};

// All three times (kTime, the default TimePoint and recording's zero time point) must survive the
// round trip, and each message must carry a sample_time, so an unset time is still written to the
// wire.
TEST(SampleConversionTest, SamplesRoundTrip) {
  for (const auto time : {kTime, resources::TimePoint{}, recording::kZeroTimePoint}) {
    // Signal 42 becomes the resource name "/signals/42", and PbSampleToSample parses that name
    // back to the numeric ID.
    const auto sample = resources::NewSample(42, time, true, -1.5f);
    const pb::Sample message = SampleToPbSample(sample);
    EXPECT_EQ(message.signal_name(), "/signals/42");
    EXPECT_TRUE(message.has_sample_time());
    EXPECT_EQ(PbSampleToSample(message), sample);
  }
  // Pins the exact wire seconds and nanos for recording::kZeroTimePoint, so a change in how that
  // point is encoded fails here and not only as a broken round trip.
  const pb::Sample zero = SampleToPbSample(resources::NewSample(1, recording::kZeroTimePoint, false, 0));
  EXPECT_EQ(zero.sample_time().seconds(), -62135596800);
  EXPECT_EQ(zero.sample_time().nanos(), 0);

  // The raw value 3.25 and the filtered value 3.0 differ, so the check below shows which one is
  // written to filtered_value and which one is read back.
  const auto filtered = resources::NewFilteredSample(resources::NewSample(7, kTime, false, 3.25f), 3.0f);
  const pb::Sample filteredMessage = FilteredSampleToPbSample(filtered);
  EXPECT_EQ(filteredMessage.filtered_value(), 3.0f);
  EXPECT_EQ(PbSampleToSample(filteredMessage), filtered.Sample());  // the filtered value is not read back

  // A client may give the bare number "12" in place of "/signals/12". With no sample_time and no
  // active flag set, the sample comes back with the default TimePoint and active false.
  pb::Sample written;  // a client's sample without a time
  written.set_signal_name("12");
  written.set_value(2);
  EXPECT_EQ(PbSampleToSample(written), resources::NewSample(12, resources::TimePoint{}, false, 2));
}

// Signal 2 is listed before signal 1, so a conversion that sorted samples by ID would fail the
// index-by-index comparison below.
TEST(SampleConversionTest, GroupsKeepTheirTimeAndOrder) {
  const auto group = resources::NewSampleGroup(
      kTime, {resources::NewSample(2, kTime, true, 1), resources::NewSample(1, kTime, true, 2)});
  const pb::SampleGroup message = SampleGroupToPbSampleGroup(group);
  EXPECT_EQ(recording::FromProto(message.group_time()), kTime);
  ASSERT_EQ(message.samples_size(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(PbSampleToSample(message.samples(i)), group.Samples()[i]);

  // The member's own time is kTime + 1ms while the group time is kTime. Comparing the whole sample
  // shows that each member keeps its own timestamp.
  const auto filtered = resources::NewFilteredSampleGroup(
      kTime, {resources::NewFilteredSample(resources::NewSample(5, kTime + 1ms, true, 9), 8)});
  const pb::SampleGroup filteredMessage = FilteredSampleGroupToPbSampleGroup(filtered);
  ASSERT_EQ(filteredMessage.samples_size(), 1);
  EXPECT_EQ(filteredMessage.samples(0).filtered_value(), 8);
  EXPECT_EQ(PbSampleToSample(filteredMessage.samples(0)), filtered.FilteredSamples()[0].Sample());
}

// Both values have the top bit set and would change if passed through a signed 32-bit type, so
// equality after the round trip shows both fields stay unsigned.
TEST(BoardConversionTest, BoardParametersRoundTripAsUnsigned) {
  const protocol::BoardParameter parameter(0xFFFFFFFFu, 0x80000001u);
  EXPECT_EQ(PbParamToParam(ParamToPbParam(parameter)), parameter);
  pb::BoardParameter message;
  message.set_parameter_id(7);
  // 4000000000 is above INT32_MAX, so the reverse direction (message to parameter to message) is
  // also checked with a value that needs the unsigned range.
  message.set_data(4000000000u);
  EXPECT_TRUE(MessageDifferencer::Equals(ParamToPbParam(PbParamToParam(message)), message));
}

TEST(BoardConversionTest, OutputTargets) {
  // A null target converts to an empty optional, not to a default message.
  EXPECT_FALSE(OutputTargetToPbOutputTarget(nullptr).has_value());
  // Output 3, active, with target 1500 and rate limit 250. The three checks below confirm each
  // field comes through unchanged.
  auto message = OutputTargetToPbOutputTarget(protocol::NewOutputTarget(protocol::OutputID(3), true, 1500, 250));
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->active());
  EXPECT_EQ(message->target_value(), 1500);
  EXPECT_EQ(message->rate_limit_per_second(), 250);
}

// Three flags are set true and the other four are left false, so a getter wired to the wrong flag
// fails one of the two grouped checks below.
TEST(BoardConversionTest, BoardFlagsErrorsAndIdentity) {
  FakeBoard board;
  board.path = "/dev/ttyUSB0";
  board.ready = true;
  board.synchronized = true;
  board.busy = true;
  board.runtimeError = "/dev/ttyUSB0: timeout";
  // Includes a negative code, so the repeated field must keep signed values in their given order.
  board.faultCodes = {3, -1, 7};
  board.synchronisationError = Error("sync failed");

  // The name is "/boards/" followed by the path as it stands, so a path that begins with a slash
  // gives the double slash checked below.
  pb::Board bare = BoardToPbBoard(board);  // no handshake yet: no identity
  EXPECT_EQ(bare.name(), "/boards//dev/ttyUSB0");
  EXPECT_EQ(bare.path(), "/dev/ttyUSB0");
  EXPECT_TRUE(bare.ready() && bare.synchronized() && bare.busy());
  EXPECT_FALSE(bare.connecting() || bare.disconnected() || bare.firmware_flashing() || bare.synchronizing());
  EXPECT_EQ(bare.runtime_error(), "/dev/ttyUSB0: timeout");
  EXPECT_EQ(bare.synchronisation_error(), "sync failed");
  EXPECT_EQ(std::vector<int>(bare.fault_codes().begin(), bare.fault_codes().end()), (std::vector<int>{3, -1, 7}));
  // The serial number and firmware version come from the handshake. With the handshake still null,
  // both read as empty strings.
  EXPECT_EQ(bare.serial_number(), "");
  EXPECT_EQ(bare.firmware_version(), "");

  // With the error reset, the converted board must show an empty synchronisation_error.
  board.synchronisationError.reset();
  // firmwareVersion and expectedFirmwareVersion are given different values, so a swap between the
  // two message fields would be caught.
  board.handshake = protocol::NewHandshake({.displayName = "Stand",
                                            .expectedFirmwareVersion = "2.0.0",
                                            .firmwareVersion = "1.9.0",
                                            .modelNumber = "M-1",
                                            .serialNumber = "S-9",
                                            .inputs = {},
                                            .outputs = {},
                                            .inputGroups = {}});
  pb::Board identified = BoardToPbBoard(board);
  EXPECT_EQ(identified.synchronisation_error(), "");
  EXPECT_EQ(identified.display_name(), "Stand");
  EXPECT_EQ(identified.expected_firmware_version(), "2.0.0");
  EXPECT_EQ(identified.firmware_version(), "1.9.0");
  EXPECT_EQ(identified.model_number(), "M-1");
  EXPECT_EQ(identified.serial_number(), "S-9");
}

// The signal's name is built from its ID by SignalIDToName. The closed field reflects the signal's
// state at the moment of conversion: the same signal converts as closed only after Close().
TEST(BoardConversionTest, SignalsByNumberAndState) {
  auto service = signal::NewService();
  auto signal = service->NewSignal(false, false);
  pb::Signal open = SignalToPbSignal(*signal);
  EXPECT_EQ(open.name(), SignalIDToName(signal->ID()));
  EXPECT_FALSE(open.closed());
  signal->Close();
  EXPECT_TRUE(SignalToPbSignal(*signal).closed());
}

// IDs are assigned by position in the request, starting at 1. Each output's InputID is numbered
// after all of the request's inputs.
TEST(BoardConversionTest, ExternalBoardDefinitionsAreNumberedInRequestOrder) {
  pb::CreateExternalBoardRequest request;
  for (int type : {pb::FORCE_FZ, pb::TORQUE_MZ}) {
    auto* input = request.add_external_inputs();
    input->set_input_type(static_cast<pb::InputType>(type));
    // The cutoffs are taken from the enum number (minimum -type, maximum +type), so each input has
    // distinct range values and a mix-up between entries shows in the range check.
    input->set_min_system_cutoff(-static_cast<float>(type));
    input->set_max_system_cutoff(static_cast<float>(type));
  }
  auto* esc = request.add_external_outputs();
  esc->set_output_type(pb::ESC);
  esc->set_min_system_value(1000);
  esc->set_max_system_value(2000);
  esc->set_step_size(1);
  auto* odd = request.add_external_outputs();
  // An output type number outside the schema must still convert, as OutputType::Unknown checked
  // below, without failing the whole request.
  odd->set_output_type(static_cast<pb::OutputType>(9));  // not in the schema

  const auto inputs = ExternalInputsToInputDefinitions(request.external_inputs());
  ASSERT_EQ(inputs.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(inputs[k]->ID(), protocol::InputID(k + 1));
    EXPECT_EQ(resources::ToWire(inputs[k]->Type()), request.external_inputs(k).input_type());
    EXPECT_EQ(inputs[k]->SystemRange(), (protocol::Range{request.external_inputs(k).min_system_cutoff(),
                                                         request.external_inputs(k).max_system_cutoff()}));
  }

  // The input count is passed in so output input IDs follow the inputs. With 2 inputs, output 1
  // gets InputID 3 and output 2 gets InputID 4.
  const auto outputs = ExternalOutputsToOutputDefinitions(request.external_outputs(), request.external_inputs_size());
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0]->ID(), protocol::OutputID(1));
  EXPECT_EQ(outputs[0]->InputID(), protocol::InputID(3));  // after the two inputs of the request
  EXPECT_EQ(outputs[0]->Type(), protocol::OutputType::ESC);
  ASSERT_EQ(outputs[0]->SupportedProtocols().size(), 1u);
  const auto& protocol0 = *outputs[0]->SupportedProtocols()[0];
  // An external ESC output gets exactly one supported protocol, of type Unknown. Its min, max and
  // step are the request's system values, and its default equals the minimum, 1000.
  EXPECT_EQ(protocol0.Type(), protocol::OutputProtocolType::Unknown);
  EXPECT_EQ(protocol0.Min(), 1000);
  EXPECT_EQ(protocol0.Max(), 2000);
  EXPECT_EQ(protocol0.Step(), 1);
  EXPECT_EQ(protocol0.Default(), 1000);
  EXPECT_EQ(outputs[1]->ID(), protocol::OutputID(2));
  EXPECT_EQ(outputs[1]->InputID(), protocol::InputID(4));
  EXPECT_EQ(outputs[1]->Type(), protocol::OutputType::Unknown);
}

// Lists the cutoff sources whose conversion is not the plain identity. Numbers outside the known
// set, such as 6 and -1, convert to UNKNOWN_CUTOFF_CONDITION_TYPE.
TEST(EnumConversionTest, MappingsThatAreNotTheIdentity) {
  const std::vector<std::pair<int32_t, pb::CutoffConditionType>> cutoffs = {
      {0, pb::UNKNOWN_CUTOFF_CONDITION_TYPE},
      {1, pb::NO_CLIENT},
      {2, pb::MANUAL},
      {3, pb::OUT_OF_RANGE_SIGNAL},
      {4, pb::HARDWARE_DISCONNECTED},  // 4 and 5 swap numbers on the wire
      {5, pb::HARDWARE_CONNECTED},
      {6, pb::UNKNOWN_CUTOFF_CONDITION_TYPE},
      {-1, pb::UNKNOWN_CUTOFF_CONDITION_TYPE},
  };
  // The source number is streamed into the failure message, so a failure shows which number mapped
  // wrongly.
  for (const auto& [source, type] : cutoffs) EXPECT_EQ(CutoffSourceToPbCutoffConditionType(source), type) << source;
  // Checks the swap from the message side: HARDWARE_DISCONNECTED is numbered 5 in the message
  // enum, even though source 4 maps to it.
  EXPECT_EQ(pb::HARDWARE_DISCONNECTED, 5);

  for (protocol::OutputType type :
       {protocol::OutputType::ESC, protocol::OutputType::Generic, protocol::OutputType::Unknown}) {
    EXPECT_EQ(PbOutputTypeToProtocolOutputType(ProtocolOutputTypeToPbOutputType(type)), type);
  }
  // Generic maps to SERVO, so the enum values are not matched by name. The round trip above and
  // this one-way check are both needed.
  EXPECT_EQ(ProtocolOutputTypeToPbOutputType(protocol::OutputType::Generic), pb::SERVO);
  // Wire number 3 for an output type gives UNKNOWN_OUTPUT_TYPE, and message number 7 gives Unknown
  // in the other direction.
  EXPECT_EQ(ProtocolOutputTypeToPbOutputType(resources::FromWire<protocol::OutputType>(3)), pb::UNKNOWN_OUTPUT_TYPE);
  EXPECT_EQ(PbOutputTypeToProtocolOutputType(7), protocol::OutputType::Unknown);

  // Every wire number from 0 through 13 must round-trip, which keeps the two protocol-type tables
  // inverse over that whole span.
  for (int number = 0; number <= 13; ++number) {
    const auto type = resources::FromWire<protocol::OutputProtocolType>(number);
    EXPECT_EQ(PbProtocolTypeToProtocolType(ProtocolTypeToPbProtocolType(type)), type);
  }
  // The same inverse check for input types, over wire numbers 0 through 25.
  for (int number = 0; number <= 25; ++number) {
    const auto type = resources::FromWire<resources::InputType>(number);
    EXPECT_EQ(PbInputTypeToInputType(InputTypeToPbInputType(type)), type);
  }
  // Number 5 maps to a named powertrain signal type, while 6 and -2 both fall to the unknown type.
  EXPECT_EQ(PowertrainSignalTypeToPbPowertrainSignalType(5), pb::POWERTRAIN_EFFICIENCY_NEWTON_PER_WATT);
  EXPECT_EQ(PowertrainSignalTypeToPbPowertrainSignalType(6), pb::UNKNOWN_POWERTRAIN_SIGNAL_TYPE);
  EXPECT_EQ(PowertrainSignalTypeToPbPowertrainSignalType(-2), pb::UNKNOWN_POWERTRAIN_SIGNAL_TYPE);
}

TEST(RecorderConversionTest, SegmentsAndCurrentSegment) {
  // A null segment converts to an empty optional.
  EXPECT_FALSE(ContinuousSegmentToPbContinuousSegment(nullptr).has_value());

  FakeRecorder recorder;
  recorder.title = "Run 4";
  recorder.manualSamples = 3;
  // An idle recorder has no current segment, so has_segment is false, while its title and manual
  // sample count still come through.
  pb::TestRecorder idle = RecorderToPbTestRecorder(recorder);
  EXPECT_FALSE(idle.has_segment());
  EXPECT_EQ(idle.title(), "Run 4");
  EXPECT_EQ(idle.manual_samples_count(), 3);
  EXPECT_FALSE(idle.is_continuous_recording());

  recorder.continuous = true;
  // Two finished segments with different counts (10 and 20). The index checks below show that list
  // order is kept.
  recorder.segments = {std::make_shared<FakeSegment>(kTime, kTime + 2s, 10),
                       std::make_shared<FakeSegment>(kTime + 5s, kTime + 6s, 20)};
  // The current segment has started at kTime + 9s, but its end is still the default TimePoint.
  recorder.segment = std::make_shared<FakeSegment>(kTime + 9s, resources::TimePoint{}, 0);
  pb::TestRecorder recording = RecorderToPbTestRecorder(recorder);
  EXPECT_TRUE(recording.is_continuous_recording());
  ASSERT_EQ(recording.continuous_segments_size(), 2);
  EXPECT_EQ(recording.continuous_segments(1).samples_count(), 20u);
  EXPECT_EQ(recording.continuous_segments(0).samples_count(), 10u);
  EXPECT_EQ(recording::FromProto(recording.continuous_segments(0).end_time()), kTime + 2s);
  ASSERT_TRUE(recording.has_segment());
  EXPECT_EQ(recording::FromProto(recording.segment().start_time()), kTime + 9s);
  EXPECT_EQ(recording.segment().end_time().seconds(), 0);  // the Unix epoch: nothing written yet
}

// Sets every field of the transformation message to a non-default value, so a round trip that
// drops or swaps any field fails MessageDifferencer::Equals.
pb::InputTransformation FullTransformation() {
  pb::InputTransformation message;
  message.set_transformation_name("/transformations/A-abcde");
  recording::ToProto(kTime, message.mutable_create_time());
  message.set_alias("thrust");
  message.set_input_type(pb::FORCE_FZ);
  message.set_min_system_cutoff(-50);
  message.set_max_system_cutoff(50);
  message.set_min_user_cutoff(-10);
  message.set_max_user_cutoff(10);
  message.set_has_min_user_cutoff(true);
  message.set_has_max_user_cutoff(true);
  message.set_zelkor_robotics(true);
  message.set_calibration_formula("a*2+b");
  // The formula reads a board input and another transformation, so both kinds of formula input
  // name must parse.
  message.add_calibration_formula_inputs("/boards/COM7/inputs/1");
  message.add_calibration_formula_inputs("/transformations/A-fghij");
  message.set_fixed_inputs(true);
  message.set_is_draft(true);
  message.set_signal_name("/signals/31");
  return message;
}

// 31 is the signal ID given to the outgoing conversion. It matches the fixture's "/signals/31", so
// the message can come back field-for-field equal.
TEST(TransformationConversionTest, RoundTrip) {
  const pb::InputTransformation message = FullTransformation();
  auto transformation = PbInputTransformationToTransformation(message);
  ASSERT_TRUE(transformation.ok()) << transformation.Message();
  // On failure the regenerated message is printed in full, so the field that differs can be seen.
  EXPECT_TRUE(MessageDifferencer::Equals(TransformationToPbInputTransformation(*transformation, 31), message))
      << TransformationToPbInputTransformation(*transformation, 31).DebugString();

  // The signal name is not read: the transformation gets the signal the core gives it.
  pb::InputTransformation other = message;
  other.set_signal_name("/signals/99");
  auto again = PbInputTransformationToTransformation(other);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(TransformationToPbInputTransformation(*again, 31).signal_name(), "/signals/31");
}

// Each case passes its own factory. The counting factory records calls, proving that name errors
// are returned before the factory is reached.
TEST(TransformationConversionTest, NamesAreCheckedBeforeTheFactoryRuns) {
  int made = 0;
  TransformationFactory counting = [&made](config::TransformationFields fields) {
    ++made;
    return config::NewTransformation(std::move(fields));
  };
  pb::InputTransformation badName = FullTransformation();
  // The singular "/transformation/" prefix is rejected, and the expected message is the
  // converter's exact text.
  badName.set_transformation_name("/transformation/A-abcde");
  EXPECT_EQ(PbInputTransformationToTransformation(badName, counting).Message(),
            "transformation name of incorrect format");

  pb::InputTransformation badInput = FullTransformation();
  badInput.add_calibration_formula_inputs("/boards/COM7/inputs/x");
  // Input 0 is also appended after the bad "x" input, but the message checked below must be the
  // one for "x".
  badInput.add_calibration_formula_inputs("/boards/COM7/inputs/0");
  EXPECT_EQ(PbInputTransformationToTransformation(badInput, counting).Message(),
            "strconv.ParseInt: parsing \"x\": invalid syntax");  // the first error
  // Neither malformed message reached the factory.
  EXPECT_EQ(made, 0);

  // The factory's own error comes back unchanged.
  TransformationFactory refusing = [](config::TransformationFields) -> Result<config::Transformation> {
    return Error("unknown input");
  };
  // The message is well formed, so the only error left is the factory's.
  EXPECT_EQ(PbInputTransformationToTransformation(FullTransformation(), refusing).Message(), "unknown input");

  // Without a creation time the factory picks it.
  pb::InputTransformation undated = FullTransformation();
  undated.clear_create_time();
  // given starts as kTime, so the check below shows the factory was really handed a different
  // value.
  resources::TimePoint given = kTime;
  TransformationFactory capturing = [&given](config::TransformationFields fields) {
    given = fields.createTime;
    return config::NewTransformation(std::move(fields));
  };
  ASSERT_TRUE(PbInputTransformationToTransformation(undated, capturing).ok());
  // A missing create_time reaches the factory as resources::kZeroTimePoint, not as any current
  // time.
  EXPECT_EQ(given, resources::kZeroTimePoint);
}

::benchmark::SignalSource InputSource(const std::string& board, int id) {
  ::benchmark::SignalSource source;
  // The source names an input by board serial number and input ID. RecordedTest passes "COM7" as
  // the serial, matching the ids it gives its inputs and outputs.
  source.mutable_input_id()->set_board_serial_number(board);
  source.mutable_input_id()->set_id(id);
  return source;
}

// Builds a stored test whose snapshot holds one board, a duplicated input, one output, an empty
// and a full powertrain, and one external and one internal transformation. Each part targets one
// rule of TestToPbTest.
FakeStoredTest RecordedTest() {
  FakeStoredTest test;
  // The path uses forward slashes, and the converted local_file_path must show them as
  // backslashes.
  test.path = "/home/op/benchmarks/0f8fad5b";
  test.title = "Hover";
  test.manualSamples = 2;
  test.start = kTime;
  test.end = kTime + 60s;
  test.segments = {std::make_shared<FakeSegment>(kTime, kTime + 60s, 600)};
  auto& s = test.snapshot;
  // The snapshot timestamp, one second before the start, becomes the test's create_time.
  recording::ToProto(kTime - 1s, s.mutable_timestamp());
  s.set_low_pass_filter_cutoff_hz(5);
  auto* board = s.add_boards();
  board->set_path("COM7");
  board->set_serial_number("S-1");
  board->set_firmware_version("1.0.0");
  board->set_ready(true);
  for (int signal : {11, 12}) {  // the same input twice: the last one names the output's signal
    auto* input = s.add_inputs();
    input->mutable_id()->set_board_serial_number("COM7");
    input->mutable_id()->set_id(3);
    input->set_signal_id(signal);
    // The raw signal is the signal plus 100, so the second input's raw name is "/signals/112".
    input->set_raw_signal_id(signal + 100);
    input->set_input_type(pb::OUTPUT_VALUE_ESC_SIGNAL);
    input->set_divider(4);
    input->set_has_integer_divider(true);
  }
  auto* output = s.add_outputs();
  output->mutable_id()->set_board_serial_number("COM7");
  output->mutable_id()->set_id(1);
  output->mutable_input_id()->set_board_serial_number("COM7");
  output->mutable_input_id()->set_id(3);
  // Stored as wire numbers of the protocol enums. They must come out as SERVO and DSHOT_600.
  output->set_output_type(resources::ToWire(protocol::OutputType::Generic));
  output->set_output_protocol_type(resources::ToWire(protocol::OutputProtocolType::Dshot600));
  output->set_alias("esc");

  s.add_powertrains()->set_id(1);  // holds nothing: left out
  auto* powertrain = s.add_powertrains();
  powertrain->set_id(2);
  powertrain->mutable_throttle_output()->set_board_serial_number("COM7");
  powertrain->mutable_throttle_output()->set_id(1);
  auto* thrust = powertrain->add_inputs();
  // Type 3 is expected to fill thrust_input_name. Type 9 is unknown: it is logged, and the
  // conversion still succeeds.
  thrust->set_powertrain_input_type(3);
  *thrust->mutable_signal_source() = InputSource("COM7", 3);
  auto* unknown = powertrain->add_inputs();
  unknown->set_powertrain_input_type(9);
  *unknown->mutable_signal_source() = InputSource("COM7", 3);
  auto* motor = powertrain->add_components();
  motor->set_type(::benchmark::MOTOR_COMPONENT_TYPE);
  motor->set_name("T-Motor");
  *powertrain->add_extra_inputs() = InputSource("COM7", 3);
  auto* derived = powertrain->add_derived();
  // Derived signal type 1 is stored by number. It must come out as ELECTRICAL_POWER_WATT, named by
  // signal 40.
  derived->set_powertrain_signal_type(1);
  derived->set_signal_id(40);

  // One external and one internal transformation, so the developer flag decides whether the second
  // one appears.
  for (bool internal : {false, true}) {
    auto* transformation = s.add_transformations();
    transformation->mutable_transformation_id()->set_transformation_id(internal ? "I-00001" : "A-abcde");
    transformation->set_is_internal(internal);
    transformation->set_signal_id(internal ? 51 : 50);
    *transformation->add_calibration_formula_inputs() = InputSource("COM7", 3);
  }
  return test;
}

TEST(StoredTestConversionTest, SnapshotBecomesTheTest) {
  // Collects log output, so the unknown powertrain input type can be checked after the conversion.
  thraxel::testing::LogCapture log;
  const FakeStoredTest test = RecordedTest();
  auto converted = TestToPbTest(test, /*developer=*/false);
  ASSERT_TRUE(converted.ok()) << converted.Message();
  const pb::Test& message = *converted;

  // The test name comes from the stored UUID, not from the path.
  EXPECT_EQ(message.name(), "/tests/0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(message.local_file_path(), "\\home\\op\\benchmarks\\0f8fad5b");
  EXPECT_EQ(recording::FromProto(message.create_time()), kTime - 1s);
  EXPECT_EQ(recording::FromProto(message.start_time()), kTime);
  EXPECT_EQ(recording::FromProto(message.end_time()), kTime + 60s);
  EXPECT_EQ(message.title(), "Hover");
  EXPECT_EQ(message.manual_samples_count(), 2);
  EXPECT_EQ(message.low_pass_filter_cutoff_hz(), 5);
  ASSERT_EQ(message.continuous_segments_size(), 1);
  EXPECT_EQ(message.continuous_segments(0).samples_count(), 600u);

  ASSERT_EQ(message.boards_size(), 1);
  EXPECT_EQ(message.boards(0).name(), "/boards/COM7");
  EXPECT_EQ(message.boards(0).serial_number(), "S-1");
  EXPECT_TRUE(message.boards(0).ready());

  ASSERT_EQ(message.inputs_size(), 2);
  EXPECT_EQ(message.inputs(1).name(), "/boards/COM7/inputs/3");
  // Index 1 is the second of the duplicated inputs, which carries signal 12.
  EXPECT_EQ(message.inputs(1).signal_name(), "/signals/12");
  EXPECT_EQ(message.inputs(1).raw_signal_name(), "/signals/112");
  EXPECT_EQ(message.inputs(1).integer_divider(), 4);

  ASSERT_EQ(message.outputs_size(), 1);
  EXPECT_EQ(message.outputs(0).name(), "/boards/COM7/outputs/1");
  EXPECT_EQ(message.outputs(0).output_type(), pb::SERVO);
  EXPECT_EQ(message.outputs(0).protocol(), pb::DSHOT_600);
  // The output takes the signal of the last snapshot input with its input ID, so 12 and not 11.
  EXPECT_EQ(message.outputs(0).signal_name(), "/signals/12");
  // The snapshot stores no target, so the output has none.
  EXPECT_FALSE(message.outputs(0).has_output_target());

  ASSERT_EQ(message.powertrains_size(), 1);  // the empty one is left out
  const pb::Powertrain& powertrain = message.powertrains(0);
  EXPECT_EQ(powertrain.name(), "/powertrains/2");
  EXPECT_EQ(powertrain.throttle_output_name(), "/boards/COM7/outputs/1");
  EXPECT_EQ(powertrain.thrust_input_name(), "/boards/COM7/inputs/3");
  EXPECT_EQ(powertrain.motor_display_name(), "T-Motor");
  ASSERT_EQ(powertrain.extra_input_names_size(), 1);
  ASSERT_EQ(powertrain.powertrain_signals_size(), 1);
  EXPECT_EQ(powertrain.powertrain_signals(0).signal_name(), "/signals/40");
  EXPECT_EQ(powertrain.powertrain_signals(0).type(), pb::ELECTRICAL_POWER_WATT);
  EXPECT_TRUE(log.Contains("UNKNOWN POWERTRAIN INPUT TYPE: 9"));

  ASSERT_EQ(message.input_transformations_size(), 1);  // internal ones only for a developer
  EXPECT_EQ(message.input_transformations(0).transformation_name(), "/transformations/A-abcde");
  EXPECT_EQ(message.input_transformations(0).calibration_formula_inputs(0), "/boards/COM7/inputs/3");
  // The snapshot does not set a draft flag, so the stored transformation converts as not a draft.
  EXPECT_FALSE(message.input_transformations(0).is_draft());

  auto developer = TestToPbTest(test, /*developer=*/true);
  ASSERT_TRUE(developer.ok());
  EXPECT_EQ(developer->input_transformations_size(), 2);
}

// Giving the full powertrain's first input ID 0 makes the whole TestToPbTest call fail with that
// error, which is also logged; the powertrain is not skipped.
TEST(StoredTestConversionTest, InvalidStoredSourceFailsTheWholeTest) {
  FakeStoredTest test = RecordedTest();
  *test.snapshot.mutable_powertrains(1)->mutable_inputs(0)->mutable_signal_source() = InputSource("COM7", 0);
  thraxel::testing::LogCapture log;
  auto converted = TestToPbTest(test, false);
  EXPECT_EQ(converted.Message(), "input ID cannot be 0");
  EXPECT_TRUE(log.Contains("input ID cannot be 0"));

  // A source that names neither an input nor a transformation is rejected with this message.
  EXPECT_EQ(PbSignalSourceToSignalSource(::benchmark::SignalSource()).Message(),
            "at least one input or transformation must be specified");
  ::benchmark::SignalSource transformation;
  // A transformation source converts to its resource name, "/transformations/" followed by the ID.
  transformation.mutable_transformation_id()->set_transformation_id("A-abcde");
  auto source = PbSignalSourceToSignalSource(transformation);
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(SignalSourceToName(*source), "/transformations/A-abcde");
}

}  // namespace
}  // namespace thraxel::apis::v1
