// The emulator's configuration, script lines, stream planning and output model.

#include <gtest/gtest.h>

#include <bit>

#include "tools/gen2-board-emulator/board_config.h"
#include "tools/gen2-board-emulator/config_json.h"
#include "tools/gen2-board-emulator/output_model.h"
#include "tools/gen2-board-emulator/script_command.h"
#include "tools/gen2-board-emulator/stream_plan.h"

namespace thraxel::emulator {
namespace {

TEST(EmulatorConfig, DefaultBoardIsValidAndCarriesItsIdentity) {
  const BoardConfig c = DefaultBoardConfig();
  // Validate is called a second time only to show its message when the check fails.
  ASSERT_TRUE(Validate(c).ok()) << Validate(c).Message();
  const auto params = FactoryParameters(c);
  EXPECT_EQ(params.at(paramProductSerialNumber), *c.serialNumber);
  // "Emul" from the least significant byte on.
  EXPECT_EQ(params.at(paramShortProductNameStr), 0x6C756D45U);
  // Every parameter in the display-name and model ranges must be present, including those past the
  // end of the text.
  for (uint32_t id = paramShortProductNameStr; id < paramShortProductNameStr + kDisplayNameParams; ++id) {
    EXPECT_TRUE(params.contains(id)) << id;
  }
  for (uint32_t id = paramModelStr; id < paramModelStr + kModelParams; ++id) EXPECT_TRUE(params.contains(id)) << id;
}

TEST(EmulatorConfig, TextParametersFillEveryCharacter) {
  std::map<uint32_t, uint32_t> params;
  // 24 characters fill the model range exactly: every model parameter holds four 'A' bytes (0x41
  // each), and a 25th character fails validation.
  PutText(params, paramModelStr, kModelParams, std::string(24, 'A'));
  for (uint32_t id = paramModelStr; id < paramModelStr + kModelParams; ++id) EXPECT_EQ(params[id], 0x41414141U);
  BoardConfig c = DefaultBoardConfig();
  c.modelNumber = std::string(25, 'A');
  EXPECT_FALSE(Validate(c).ok());
}

TEST(EmulatorConfig, JsonOverridesTheBase) {
  // The parser accepts comments, hexadecimal keys such as "0x140", and floating-point parameter
  // values, which are stored as the bit pattern of a 32-bit float.
  const std::string text = R"({
    // comments are allowed
    "serialNumber": "00ABCDEF",
    "displayName": "Bench board",
    "firmwareVersion": "1.0.1",
    "startIn": "bootloader",
    "inputs": [{"id": 3, "sensorType": 11, "min": -20, "max": 20, "model": {"gain": 5}},
               {"id": 4, "sensorType": 16, "storeCutoffs": false}],
    "outputs": [{"id": 1, "type": 1, "input": 4,
                 "protocols": [{"type": 1, "min": 1000, "max": 2000, "step": 1, "default": 1000, "maxRateLimit": 0}]}],
    "parameters": {"300": 7, "0x140": 2.5},
    "sampleRateHz": "max",
    "heartbeatTimeoutMs": 500,
    "sync": "fail-as-master",
    "faults": ["drop msgAppCmdHeartbeat count=all", "delay 0x0C02 150 skip=1"],
    "script": [{"atMs": 1000, "command": "vanish for=500 in=bootloader"}]
  })";
  auto c = ParseConfigJson(text);
  ASSERT_TRUE(c.ok()) << c.Message();
  EXPECT_EQ(c->serialNumber, std::optional<uint32_t>(0x00ABCDEF));
  EXPECT_EQ(c->displayName, "Bench board");
  // Keys the JSON leaves out keep the base configuration's values.
  EXPECT_EQ(c->modelNumber, DefaultBoardConfig().modelNumber) << "kept from the base";
  EXPECT_EQ(c->firmware, (Version{1, 0, 1}));
  EXPECT_EQ(c->startIn, Program::kBootloader);
  ASSERT_EQ(c->inputs.size(), 2U);
  EXPECT_EQ(c->inputs[0].model->gain, 5.0F);
  EXPECT_EQ(c->inputs[0].model->exponent, 2.0F) << "the rest of the model from the sensor type's default";
  EXPECT_FALSE(c->inputs[1].storeCutoffs);
  EXPECT_EQ(c->extraParameters.at(300), 7U);
  EXPECT_EQ(c->extraParameters.at(0x140), std::bit_cast<uint32_t>(2.5F));
  // "max" is stored as 0, the rate PlanStream treats as the fastest that fits the line.
  EXPECT_EQ(c->sampleRateHz, 0);
  EXPECT_EQ(c->heartbeatTimeout, std::chrono::milliseconds(500));
  EXPECT_EQ(c->sync, SyncOutcome::kFailAsMaster);
  ASSERT_EQ(c->faults.size(), 2U);
  EXPECT_EQ(c->faults[1].delay, std::chrono::milliseconds(150));
  EXPECT_EQ(c->faults[1].skip, 1);
  ASSERT_EQ(c->script.size(), 1U);
  EXPECT_TRUE(Validate(*c).ok()) << Validate(*c).Message();

  // What --print-config shows reads back to the same description.
  auto again = ParseConfigJson(ConfigToJson(*c));
  ASSERT_TRUE(again.ok()) << again.Message();
  EXPECT_EQ(ConfigToJson(*again), ConfigToJson(*c));
}

TEST(EmulatorConfig, BadJsonIsRefusedWithItsPlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each error names the path to the offending key, down to array indexes such as
  // outputs[0].protocols[0].
  const Case cases[] = {
      {"{", "not valid JSON"},
      {R"({"sampleRate": 5})", "sampleRate: unknown key"},
      {R"({"inputs": [{"id": 1}]})", "inputs[0]: needs id and sensorType"},
      {R"({"inputs": [{"id": 300, "sensorType": 1}]})", "inputs[0].id: must be from 0 to 255"},
      {R"({"outputs": [{"id": 1, "protocols": [{"type": 1, "dflt": 2}]}]})",
       "outputs[0].protocols[0].dflt: unknown key"},
      {R"({"firmwareVersion": "1.0"})", "firmwareVersion: version \"1.0\": expected three numbers 0-255 like 1.0.0"},
      {R"({"serialNumber": "XYZ"})", "serialNumber: expected up to 8 hexadecimal digits, a number or null"},
      {R"({"faults": ["vanish"]})", "faults: \"vanish\" is not a drop, delay, corrupt or garble line"},
      {R"({"script": [{"atMs": 5, "command": "explode"}]})", "script[0]: unknown command \"explode\" (try help)"},
      {R"({"heartbeatTimeoutMs": -1})", "heartbeatTimeoutMs: must be from 0 to 86400000"},
      {R"({"pageSize": true})", "pageSize: expected a number"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseConfigJson(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.Message(), c.error) << c.text;
  }
  EXPECT_FALSE(LoadConfigFile("/nonexistent/board.json").ok());
}

TEST(EmulatorConfig, ValidationRefusesBoardsTheProtocolCannotCarry) {
  // Each case takes the default board, applies one change and reports whether validation refuses
  // it.
  auto refused = [](auto change) {
    BoardConfig c = DefaultBoardConfig();
    change(c);
    return !Validate(c).ok();
  };
  // Duplicate input and output entries are refused.
  EXPECT_TRUE(refused([](BoardConfig& c) { c.inputs.push_back(c.inputs[0]); }));
  EXPECT_TRUE(refused([](BoardConfig& c) { c.outputs.push_back(c.outputs[0]); }));
  EXPECT_TRUE(refused([](BoardConfig& c) { c.linkedOutputs = {{1, 9}}; }));
  EXPECT_TRUE(refused([](BoardConfig& c) { c.pageSize = 2089; }));
  EXPECT_TRUE(refused([](BoardConfig& c) { c.sampleRateHz = 5000; }));
  EXPECT_TRUE(refused([](BoardConfig& c) { c.displayName = std::string("a\xFF", 2); }));
  // An output without protocols still passes validation.
  EXPECT_FALSE(refused([](BoardConfig& c) { c.outputs[1].protocols.clear(); })) << "the Core must cope with it";
}

TEST(EmulatorStreamPlan, FitsTheLine) {
  // Seven inputs at 200 Hz: 44-byte groups, two a message.
  auto plan = PlanStream(7, 200, 0);
  ASSERT_TRUE(plan.ok()) << plan.Message();
  EXPECT_EQ(plan->groupBytes, 44U);
  EXPECT_EQ(plan->periodUs, 5000);
  EXPECT_EQ(plan->groupsPerMessage, 2U);
  // At 200 Hz the period is 5000 us, and two 44-byte groups make an 88-byte body, which with 12
  // and 5 bytes added gives 105.
  EXPECT_EQ(plan->messageBytes, 12U + 5U + 88U);

  // The fastest stream stays within the sensor share of the line and is close to it.
  for (std::size_t values : {0U, 1U, 4U, 7U, 25U}) {
    auto fastest = PlanStream(values, 0, 0);
    ASSERT_TRUE(fastest.ok());
    EXPECT_LE(fastest->bytesPerSecond, kLineBytesPerSecond * kSensorShareOfLine) << values;
    // 1e6 / (period - 1) is the rate in Hz whose period is one microsecond shorter.
    auto faster = PlanStream(values, 1e6 / static_cast<double>(fastest->periodUs - 1), 0);
    EXPECT_FALSE(faster.ok()) << values;
  }

  auto tooFast = PlanStream(7, 1000, 0);
  ASSERT_FALSE(tooFast.ok());
  // Seven inputs at 1000 Hz exceed the 23750 bytes a second the error message reports for sensor
  // data.
  EXPECT_NE(tooFast.Message().find("the line carries 23750 for sensor data"), std::string::npos) << tooFast.Message();
  // The third argument asks for 60 groups a message: 60 times 44 bytes is 2640, more than a
  // message body may carry.
  EXPECT_FALSE(PlanStream(7, 100, 60).ok()) << "60 groups of 44 bytes exceed the body limit";
}

TEST(EmulatorScript, LinesParseAndPrintBack) {
  struct Case {
    const char* line;
    bool ok;
  };
  // Each command appears with malformed variants: a delay without its time, an unknown message
  // name, count=0, unknown option values, a fault number of 256, a bare garbage, and an empty
  // line.
  const Case cases[] = {
      {"drop msgAppCmdHeartbeat count=all", true},
      {"drop any message=msgAppMsgSensorData count=3 skip=2", true},
      {"delay 0x0101 150", true},
      {"delay 0x0101", false},
      {"corrupt msgGenCmdAck", true},
      {"garble any bytes=7", true},
      {"drop msgNoSuchThing", false},
      {"drop msgGenCmdAck count=0", false},
      {"clear", true},
      {"clear msgAppCmdHeartbeat", true},
      {"heartbeat-answers off", true},
      {"heartbeat-answers maybe", false},
      {"garbage 64", true},
      {"garbage", false},
      {"sync fail-as-slave", true},
      {"sync sometimes", false},
      {"faults 3 17", true},
      {"faults 256", false},
      {"switch 0", true},
      {"vanish for=2000 in=bootloader", true},
      {"vanish in=recovery", false},
      {"return bootloader", true},
      {"status", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseScriptCommand(c.line).ok(), c.ok) << c.line;

  auto delay = ParseScriptCommand("delay msgAppCmdSetOutputTarget 150 skip=1 count=2");
  ASSERT_TRUE(delay.ok());
  // FormatFault prints the options in a fixed order, so the line reads back with the same delay.
  EXPECT_EQ(FormatFault(delay->fault), "delay msgAppCmdSetOutputTarget 150 skip=1 count=2");
  auto back = ParseScriptCommand(FormatFault(delay->fault));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->fault.delay, delay->fault.delay);
}

TEST(EmulatorFaultScript, SkipsThenActsThenIsUsedUp) {
  FaultScript script;
  // The rule skips one matching message, drops the next two and is then removed; messages for
  // other commands neither count nor use it up.
  script.Add({0x0801, 0, FaultAction::kDrop, {}, 1, 2});
  EXPECT_FALSE(script.Judge(0x0801, 0x0803).drop) << "skipped";
  EXPECT_FALSE(script.Judge(0x0101, 0x0203).drop) << "another command";
  EXPECT_TRUE(script.Judge(0x0801, 0x0803).drop);
  EXPECT_TRUE(script.Judge(0x0801, 0x0803).drop);
  EXPECT_FALSE(script.Judge(0x0801, 0x0803).drop) << "used up";
  EXPECT_TRUE(script.Rules().empty());

  // Command 0 matches messages the board sends by itself, and kForever keeps the rule after every
  // match.
  script.Add({0, 0x0903, FaultAction::kCorrupt, {}, 0, AnswerFault::kForever});
  EXPECT_TRUE(script.Judge(0, 0x0903).corrupt) << "messages the board sends by itself match command any";
  EXPECT_FALSE(script.Judge(0, 0x0205).corrupt);
  script.Clear();
  EXPECT_TRUE(script.Rules().empty());
}

TEST(EmulatorOutputModel, RampsAndAppliesTimedTargetsAtTheirTime) {
  OutputConfig config;
  config.id = 1;
  config.protocols = {{1, 1000, 2000, 1, 1000, 0}};
  OutputModel out(config);
  out.AdvanceTo(1'000'000);
  // The ramp runs at 1000 units a second, so 0.1 s later the value is 1100, and the level is its
  // share of the 1000-2000 range: 100 / 1000 = 0.1.
  out.SetTarget(true, 1500, 1000, 1'000'000);  // 1000 units a second
  out.AdvanceTo(1'100'000);
  EXPECT_NEAR(out.Value(), 1100, 0.01);
  EXPECT_NEAR(out.Level(), 0.1, 1e-4);
  out.AdvanceTo(2'000'000);
  EXPECT_EQ(out.Value(), 1500);

  // The entries are given out of order and applied in time order: 1200 at 2.4 s, then 1800 at 2.5
  // s, with no ramp between them.
  const TimedEntry timed[] = {{2'500'000, 1800, 0}, {2'400'000, 1200, 0}};
  ASSERT_TRUE(out.AddTimed(timed, 10));
  out.AdvanceTo(2'399'999);
  EXPECT_EQ(out.Value(), 1500);
  out.AdvanceTo(2'400'000);
  EXPECT_EQ(out.Value(), 1200);
  out.AdvanceTo(2'450'000);
  EXPECT_EQ(out.Value(), 1200);
  out.AdvanceTo(2'600'000);
  EXPECT_EQ(out.Value(), 1800);
  // Eleven entries exceed the room of 10 passed with them, so the call is refused.
  EXPECT_FALSE(out.AddTimed(std::vector<TimedEntry>(11), 10)) << "no room";

  // A direct target drops the timed ones still to come; a release goes inactive.
  ASSERT_TRUE(out.AddTimed(timed, 10));
  out.SetTarget(true, 3000, 0, 2'600'000);
  // 3000 is above the protocol's maximum of 2000.
  EXPECT_EQ(out.State().target, 2000) << "held at the protocol's maximum";
  EXPECT_EQ(out.State().pendingTimed, 0U);
  out.Release(2'700'000);
  EXPECT_FALSE(out.State().active);
  // A release brings the value back to the protocol's default of 1000, giving level 0.
  EXPECT_EQ(out.Value(), 1000);
  EXPECT_EQ(out.Level(), 0);
}

}  // namespace
}  // namespace thraxel::emulator
