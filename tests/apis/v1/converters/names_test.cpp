// Resource names: every parser over a table of good and malformed names, and
// the formatters against the parsers.
#include "apis/v1/converters/names.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "resources/input_names.h"

namespace thraxel::apis::v1 {
namespace {

// Shared expected message for a non-numeric output number. The message quotes the text it failed
// on, so any case with other text needs its own string.
const std::string kNotANumber = "strconv.ParseInt: parsing \"two\": invalid syntax";

// One table row for a parser whose result is a string. The test-name table below reuses it.
struct BoardCase {
  std::string name;
  std::variant<std::string, Error> expected;  // the board identifier or the error
};

// Board names round-trip: each good name must also survive formatting and parsing again.
TEST(ResourceNamesTest, BoardNames) {
  const Error bad("board name of incorrect format");
  // Only the text after the "/boards/" separator is returned, and a slash inside it is kept. A
  // second "/boards/" makes the name malformed. An empty identifier is accepted.
  const std::vector<BoardCase> cases = {
      {"/boards/COM7", std::string("COM7")},
      {"x/boards/COM7", std::string("COM7")},  // text in front of the separator is not examined
      {"/boards/simulated_1", std::string("simulated_1")},
      {"/boards//dev/ttyUSB0", std::string("/dev/ttyUSB0")},  // a Linux port path, taken literally
      {"/boards/COM%207", std::string("COM%207")},            // percent-encoding is not decoded
      {"/boards/port with spaces/ü", std::string("port with spaces/ü")},
      {"/boards/", std::string("")},
      {"", bad},
      {"COM7", bad},
      {"/board/COM7", bad},
      {"/boards/a/boards/b", bad},
      {"/signals/1", bad},
  };
  // The variant picks the branch. A string means success plus a round trip. An Error means the
  // parse must fail with the same message text.
  for (const auto& c : cases) {
    auto id = BoardNameToID(c.name);
    if (const auto* want = std::get_if<std::string>(&c.expected)) {
      // ASSERT ends the test before *id is dereferenced on a failed parse, and prints the parse
      // error.
      ASSERT_TRUE(id.ok()) << c.name << ": " << id.Message();
      EXPECT_EQ(*id, *want) << c.name;
      // Round trip. For example, "/dev/ttyUSB0" formats as "/boards//dev/ttyUSB0" and parses back
      // to "/dev/ttyUSB0". value_or("?") turns a failed parse into a mismatch instead of a bad
      // access.
      EXPECT_EQ(BoardNameToID(BoardPathToName(*want)).value_or("?"), *want) << c.name;
    } else {
      // Errors are compared by message text only, so any change of wording fails these cases.
      EXPECT_EQ(id.Message(), std::get<Error>(c.expected).Message()) << c.name;
    }
  }
}

struct OutputCase {
  std::string name;
  // Either the board and output number expected, or the error expected.
  std::variant<BoardOutputID, Error> expected;
};

TEST(ResourceNamesTest, OutputNames) {
  const Error bad("output name of incorrect format");
  // The output number accepts a sign: "+4" gives 4 and "-4" gives -4. An empty number, a leading
  // space or a value past the 64-bit range fails with the number parser's own message. Structural
  // faults give the shared format error.
  const std::vector<OutputCase> cases = {
      {"/boards/simulated_1/outputs/2", BoardOutputID{"simulated_1", protocol::OutputID(2)}},
      {"x/boards/COM3/outputs/0", BoardOutputID{"COM3", protocol::OutputID(0)}},
      {"/boards/COM3/outputs/-4", BoardOutputID{"COM3", protocol::OutputID(-4)}},
      {"/boards/COM3/outputs/+4", BoardOutputID{"COM3", protocol::OutputID(4)}},
      {"/boards//outputs/1", BoardOutputID{"", protocol::OutputID(1)}},  // the board may be empty here
      {"/boards//dev/ttyACM0/outputs/1", BoardOutputID{"/dev/ttyACM0", protocol::OutputID(1)}},
      {"/boards/simulated_1/outputs/two", Error(kNotANumber)},
      {"/boards/simulated_1/outputs/", Error("strconv.ParseInt: parsing \"\": invalid syntax")},
      {"/boards/simulated_1/outputs/ 2", Error("strconv.ParseInt: parsing \" 2\": invalid syntax")},
      {"/boards/simulated_1/outputs/99999999999999999999",
       Error("strconv.ParseInt: parsing \"99999999999999999999\": value out of range")},
      {"", bad},
      {"/boards/simulated_1/inputs/2", bad},  // wrong collection
      {"/boards/simulated_1/outputs/2/outputs/3", bad},
      {"/boards/a/boards/b/outputs/1", bad},
      {"/outputs/1", bad},
  };
  for (const auto& c : cases) {
    auto id = OutputNameToOutputID(c.name);
    if (const auto* want = std::get_if<BoardOutputID>(&c.expected)) {
      ASSERT_TRUE(id.ok()) << c.name << ": " << id.Message();
      EXPECT_EQ(*id, *want) << c.name;
      // "+4" parses to output 4, formats as ".../outputs/4" and reads back equal. So the round
      // trip compares values, not the original text.
      auto again = OutputNameToOutputID(OutputIDToName(*want));
      ASSERT_TRUE(again.ok()) << c.name;
      EXPECT_EQ(*again, *want) << c.name;
    } else {
      EXPECT_EQ(id.Message(), std::get<Error>(c.expected).Message()) << c.name;
    }
  }
}

struct NumberCase {
  std::string name;
  std::variant<int64_t, Error> expected;
};

TEST(ResourceNamesTest, PowertrainNames) {
  const Error bad("powertrain name field of incorrect format");
  // Text after the number is handed to the number parser. So "/powertrains/3/extra" fails as
  // invalid syntax for "3/extra", not as a format error.
  const std::vector<NumberCase> cases = {
      {"/powertrains/3", int64_t{3}},
      {"/powertrains/0", int64_t{0}},
      {"/powertrains/-1", int64_t{-1}},
      {"/powertrains/three", Error("strconv.ParseInt: parsing \"three\": invalid syntax")},
      {"/powertrains/3/extra", Error("strconv.ParseInt: parsing \"3/extra\": invalid syntax")},
      {"/powertrain/3", bad},
      {"", bad},
      {"/powertrains/1/powertrains/2", bad},
  };
  for (const auto& c : cases) {
    auto id = PowertrainNameToPowertrainID(c.name);
    if (const auto* want = std::get_if<int64_t>(&c.expected)) {
      ASSERT_TRUE(id.ok()) << c.name << ": " << id.Message();
      EXPECT_EQ(*id, *want) << c.name;
      // value_or(99) makes a failed round trip show as a mismatch. 99 is not one of the expected
      // IDs.
      EXPECT_EQ(PowertrainNameToPowertrainID(PowertrainIDToName(*want)).value_or(99), *want);
    } else {
      EXPECT_EQ(id.Message(), std::get<Error>(c.expected).Message()) << c.name;
    }
  }
}

TEST(ResourceNamesTest, TestNames) {
  const Error bad("test name of incorrect format");
  // Test names reuse BoardCase because the result is a string. The identifier is not checked for
  // UUID form.
  const std::vector<BoardCase> cases = {
      {"/tests/0f8fad5b-d9cb-469f-a165-70867728950e", std::string("0f8fad5b-d9cb-469f-a165-70867728950e")},
      {"/tests/not-a-uuid", std::string("not-a-uuid")},  // not checked here
      {"/tests/", std::string("")},
      {"", bad},
      {"/test/x", bad},
      {"/tests/a/tests/b", bad},
  };
  for (const auto& c : cases) {
    auto id = TestNameToUUID(c.name);
    if (const auto* want = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(id.ok()) << c.name << ": " << id.Message();
      EXPECT_EQ(*id, *want) << c.name;
      EXPECT_EQ(TestNameToUUID(TestUUIDToName(*want)).value_or("?"), *want);
    } else {
      EXPECT_EQ(id.Message(), std::get<Error>(c.expected).Message()) << c.name;
    }
  }
}

TEST(ResourceNamesTest, SampleSignalNamesAreLenient) {
  // Signal names never fail: anything that does not give a number yields 0. A bare "12" is
  // accepted, but "x/signals/12" is not, unlike the board parser, which ignores leading text.
  const std::vector<std::pair<std::string, resources::SignalID>> cases = {
      {"/signals/12", 12}, {"12", 12},          {"/signals/-3", -3}, {"/signals/twelve", 0}, {"", 0},
      {"/signals/", 0},    {"x/signals/12", 0},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(SignalNameToSignalID(name), id) << name;
  // Negative IDs are written with a minus sign.
  EXPECT_EQ(SignalIDToName(12), "/signals/12");
  EXPECT_EQ(SignalIDToName(-3), "/signals/-3");
}

TEST(ResourceNamesTest, FormattersWriteDecimalNumbersAndLiteralIdentifiers) {
  // Identifiers are inserted as given, and numbers are written in decimal.
  EXPECT_EQ(BoardPathToName("COM7"), "/boards/COM7");
  EXPECT_EQ(InputIDToName({"simulated_1", resources::InputNumber(7)}), "/boards/simulated_1/inputs/7");
  EXPECT_EQ(OutputIDToName({"external_2", protocol::OutputID(1)}), "/boards/external_2/outputs/1");
  EXPECT_EQ(PowertrainIDToName(8), "/powertrains/8");
  EXPECT_EQ(TransformationIDToName("A-x1y2z"), "/transformations/A-x1y2z");
  EXPECT_EQ(TestUUIDToName("u"), "/tests/u");

  // Signal sources name their input or transformation and parse back to the same source.
  auto input = resources::NewSignalSource(resources::InputID{"/dev/ttyUSB0", resources::InputNumber(3)}, std::nullopt);
  auto transformation = resources::NewSignalSource(std::nullopt, resources::TransformationID("A-abcde"));
  // Both constructions must succeed before they are dereferenced in the loop.
  ASSERT_TRUE(input.ok() && transformation.ok());
  // Each source is formatted, then parsed back by the resources parser. Equality shows the name
  // carries everything needed to rebuild the source.
  for (const auto* source : {&*input, &*transformation}) {
    const std::string name = SignalSourceToName(*source);
    auto parsed = resources::InputNameToSignalSource(name);
    ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.Message();
    EXPECT_EQ(*parsed, *source) << name;
  }
  // A port path with a leading slash gives a double slash after "/boards/". The board parser reads
  // that back literally.
  EXPECT_EQ(SignalSourceToName(*input), "/boards//dev/ttyUSB0/inputs/3");
}

}  // namespace
}  // namespace thraxel::apis::v1
