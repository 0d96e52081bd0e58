/*
 * Table tests for name parsing. ParseInt reads signed 64-bit decimals, and InputNameToInputID
 * reads names ending in /boards/<board>/inputs/<number>. TransformationNameToTransformationId
 * reads /transformations/<id>, and InputNameToSignalSource tries both and adds checks the ID
 * parsers leave out. GetSignalIdTest then resolves a SignalSource through parallel arrays of IDs
 * and signal IDs plus a map from serial number to board. Each case gives either the wanted value
 * or the exact error message.
 */
#include "resources/input_names.h"

#include <gtest/gtest.h>

#include "resources/parse_int.h"
#include "support/log_capture.h"

namespace thraxel::resources {
namespace {

TEST(ParseIntTest, Table) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;  // nullopt: error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", std::nullopt, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", std::nullopt, R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"seven", std::nullopt, R"(strconv.ParseInt: parsing "seven": invalid syntax)"},
      {"", std::nullopt, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", std::nullopt, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"-", std::nullopt, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {" 7", std::nullopt, R"(strconv.ParseInt: parsing " 7": invalid syntax)"},
      {"7 ", std::nullopt, R"(strconv.ParseInt: parsing "7 ": invalid syntax)"},
      {"1_000", std::nullopt, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", std::nullopt, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"--7", std::nullopt, R"(strconv.ParseInt: parsing "--7": invalid syntax)"},
      {"7/x", std::nullopt, R"(strconv.ParseInt: parsing "7/x": invalid syntax)"},
      {"a\"b\n", std::nullopt, R"(strconv.ParseInt: parsing "a\"b\n": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.Message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.Message(), c.error) << c.text;
    }
  }
}

TEST(InputNameToInputIDTest, Table) {
  struct Case {
    std::string name;
    std::optional<InputID> want;
    std::string error;
  };
  // Everything after /inputs/ goes to ParseInt, so its sign handling and errors carry through, and
  // 7/x reaches it whole. This parser accepts an empty board and numbers 0 or below. A second
  // /boards/ or /inputs/ after the first, or a missing prefix, is a format error.
  const std::vector<Case> cases = {
      {"/boards/ABC123/inputs/4", InputID{"ABC123", InputNumber(4)}, ""},
      {"/boards/B/inputs/7", InputID{"B", InputNumber(7)}, ""},
      {"x/boards/B/inputs/7", InputID{"B", InputNumber(7)}, ""},  // text before the prefix is ignored
      {"/boards/B/inputs/-2", InputID{"B", InputNumber(-2)}, ""},
      {"/boards/B/inputs/+2", InputID{"B", InputNumber(2)}, ""},
      {"/boards//inputs/3", InputID{"", InputNumber(3)}, ""},
      {"/boards/B/inputs/0", InputID{"B", InputNumber(0)}, ""},
      {"/boards/simulated_1/inputs/12", InputID{"simulated_1", InputNumber(12)}, ""},
      {"/boards/B/inputs/7/boards/C", std::nullopt, "input name of incorrect format"},
      {"/boards/B/inputs/7/inputs/8", std::nullopt, "input name of incorrect format"},
      {"/boards/B", std::nullopt, "input name of incorrect format"},
      {"abc", std::nullopt, "input name of incorrect format"},
      {"", std::nullopt, "input name of incorrect format"},
      {"/transformations/abc", std::nullopt, "input name of incorrect format"},
      {"/boards/B/inputs/seven", std::nullopt, R"(strconv.ParseInt: parsing "seven": invalid syntax)"},
      {"/boards/B/inputs/", std::nullopt, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"/boards/B/inputs/7/x", std::nullopt, R"(strconv.ParseInt: parsing "7/x": invalid syntax)"},
      {"/boards/B/inputs/99999999999999999999", std::nullopt,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto got = InputNameToInputID(c.name);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.Message(), c.error) << c.name;
    }
  }
}

TEST(TransformationNameTest, Table) {
  struct Case {
    std::string name;
    std::optional<TransformationID> want;
  };
  // The ID is everything after /transformations/, slashes included, and may be empty here; a
  // second /transformations/ or a missing prefix is a format error.
  const std::vector<Case> cases = {
      {"/transformations/abc", "abc"}, {"x/transformations/abc/def", "abc/def"},
      {"/transformations/", ""},       {"/transformations/a/transformations/b", std::nullopt},
      {"abc", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    auto got = TransformationNameToTransformationId(c.name);
    // Each call logs exactly one line, the name it was given, whether parsing succeeds or not.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.name});
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.Message(), "transformation name of incorrect format");
    }
  }
}

TEST(InputNameToSignalSourceTest, Table) {
  struct Case {
    std::string name;
    std::optional<InputID> input;
    std::optional<TransformationID> transformation;
    std::string error;
  };
  // SignalSource parsing refuses what the ID parsers allowed: an empty board, input 0 or an empty
  // transformation ID. When the input number fails but a transformation name is present, the
  // transformation is used. When both parse, as with a transformation ID that itself contains
  // /boards/B/inputs/7, the name is refused.
  const std::vector<Case> cases = {
      {"/boards/B/inputs/7", InputID{"B", InputNumber(7)}, std::nullopt, ""},
      {"/transformations/abc", std::nullopt, "abc", ""},
      {"/transformations/", std::nullopt, std::nullopt, "transformation ID cannot be an empty string"},
      {"abc", std::nullopt, std::nullopt, "input name of incorrect format"},
      {"/boards//inputs/3", std::nullopt, std::nullopt, "input ID board cannot be an empty string"},
      {"/boards/B/inputs/0", std::nullopt, std::nullopt, "input ID cannot be 0"},
      {"/boards/B/inputs/seven", std::nullopt, std::nullopt, R"(strconv.ParseInt: parsing "seven": invalid syntax)"},
      // A bad number that is still a transformation name gives the transformation.
      {"/boards/B/inputs/x/transformations/t", std::nullopt, "t", ""},
      {"/transformations/t/boards/B/inputs/7", std::nullopt, std::nullopt,
       "cannot specify both input and transformation as a signal source"},
  };
  for (const auto& c : cases) {
    auto got = InputNameToSignalSource(c.name);
    // A non-empty error marks a case that must fail, so valid cases leave it empty.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.Message();
    EXPECT_EQ(got->HasInput(), c.input.has_value()) << c.name;
    EXPECT_EQ(got->HasTransformation(), c.transformation.has_value()) << c.name;
    if (c.input) {
      EXPECT_EQ(got->Input(), *c.input) << c.name;
    }
    if (c.transformation) {
      EXPECT_EQ(got->Transformation(), *c.transformation) << c.name;
    }
  }
}

TEST(InputNameToSignalSourceTest, SourcesFromTheSameInputAreEqual) {
  auto a = InputNameToSignalSource("/boards/B/inputs/7");
  auto b = InputNameToSignalSource("prefix/boards/B/inputs/+7");
  ASSERT_TRUE(a.ok() && b.ok());
  // A leading text prefix and a plus sign do not change the parsed source, so both names compare
  // equal.
  EXPECT_TRUE(a->Equal(*b));
}

// Fixture with lookup tables where entry i of inputIDs_ maps to inputSignalIDs_[i], and entry i of
// transformationIDs_ to transformationSignalIDs_[i]. serials_ maps a serial number to a board, so
// a source named by serial can match an input listed under that board.
class GetSignalIdTest : public ::testing::Test {
 protected:
  // Parses a name the test expects to be valid and records a failure if it is not.
  static SignalSource Source(std::string_view name) {
    auto ss = InputNameToSignalSource(name);
    EXPECT_TRUE(ss.ok()) << ss.Message();
    return *ss;
  }

  std::vector<InputID> inputIDs_ = {{"/dev/ttyACM0", InputNumber(1)},
                                    {"/dev/ttyACM0", InputNumber(2)},
                                    {"SN42", InputNumber(2)},
                                    {"/dev/ttyACM1", InputNumber(2)}};
  std::vector<SignalID> inputSignalIDs_ = {10, 20, 30, 40};
  std::map<std::string, std::string> serials_ = {{"SN42", "/dev/ttyACM0"}, {"SN77", "/dev/ttyACM1"}};
  // t1 appears twice, so the lookup's choice among duplicates can be checked.
  std::vector<TransformationID> transformationIDs_ = {"t1", "t2", "t1"};
  std::vector<SignalID> transformationSignalIDs_ = {100, 200, 300};

  Result<SignalID> Find(const SignalSource& ss) {
    return GetSignalIdFromSignalSource(ss, inputIDs_, serials_, inputSignalIDs_, transformationIDs_,
                                       transformationSignalIDs_);
  }
};

TEST_F(GetSignalIdTest, Lookups) {
  struct Case {
    std::string name;
    std::optional<SignalID> want;
  };
  // The board in /boards//dev/ttyACM0 keeps its leading slash, since it is the text between
  // /boards/ and /inputs/. SN77/1 fails because the serial map leads to /dev/ttyACM1, which lists
  // only input 2.
  const std::vector<Case> cases = {
      {"/boards//dev/ttyACM0/inputs/2", 20},  // direct match
      {"/boards/SN42/inputs/2", 30},          // direct match wins over the serial-number match (20)
      {"/boards/SN42/inputs/1", 10},          // serial number of /dev/ttyACM0
      {"/boards/SN77/inputs/2", 40},          // serial number of /dev/ttyACM1
      {"/boards/SN77/inputs/1", std::nullopt},
      {"/boards/unknown/inputs/1", std::nullopt},
      {"/transformations/t1", 100},  // first entry wins
      {"/transformations/t2", 200},
      {"/transformations/t3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Find(Source(c.name));
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.Message(), "the signal source has no associated signal") << c.name;
    }
  }
}

TEST_F(GetSignalIdTest, MismatchedLengths) {
  auto ss = Source("/boards/SN42/inputs/2");
  // Shortening one array of a pair makes the lengths differ; the input pair is restored before the
  // transformation pair is broken.
  inputSignalIDs_.pop_back();
  EXPECT_EQ(Find(ss).Message(), "input arrays should match lengths");
  inputSignalIDs_.push_back(40);
  transformationSignalIDs_.pop_back();
  EXPECT_EQ(Find(ss).Message(), "transformation arrays should match lengths");
  // Input lengths are checked first.
  inputIDs_.pop_back();
  EXPECT_EQ(Find(ss).Message(), "input arrays should match lengths");
}

}  // namespace
}  // namespace thraxel::resources
