/*
 * Tests how NewTransformation validates and normalises TransformationFields, and which fields
 * Transformation::Equal compares. Valid() builds fields that pass every check. Each table case
 * changes one or two fields and names the first error expected, so cases with two faults pin down
 * the order in which the checks run. Other tests cover trimming of the unit symbol, drawing an
 * identifier for a blank one, replacing only the zero time point with the current time, and
 * logging when only the inputs differ.
 */
#include "services/config/transformation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "resources/time_point.h"
#include "support/log_capture.h"

namespace thraxel::config {
namespace {

using resources::SignalSource;
using resources::TimePoint;

// Every comparison with NaN is false, so a NaN cutoff never trips a "min above max" check.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

SignalSource Input(const std::string& board, int64_t number) {
  // Dereferences without a check, so creating the source must succeed.
  return *resources::NewSignalSource(resources::InputID{board, resources::InputNumber(number)}, std::nullopt);
}

// A custom symbol with InputType::Unknown is allowed, and the user cutoffs lie inside the system
// cutoffs.
TransformationFields Valid() {
  return {.id = "T1",
          .createTime = TimePoint(std::chrono::seconds(1700000000)),
          .alias = "thrust",
          .inputType = resources::InputType::Unknown,
          .customUnitSymbol = "gf",
          .minSystemCutoff = -10,
          .maxSystemCutoff = 10,
          .zelkorRobotics = false,
          .minUserCutoff = -5,
          .maxUserCutoff = 5,
          .hasMinUserCutoff = true,
          .hasMaxUserCutoff = true,
          .calibrationFormula = "a * 2",
          .calibrationFormulaInputs = {Input("B", 1)},
          .fixedInputs = false,
          .isDraft = false};
}

TEST(NewTransformationTest, RefusesInvalidFieldsInOrder) {
  struct Case {
    const char* label;
    std::function<void(TransformationFields&)> change;
    std::string want;  // empty: accepted
  };
  // Checks run in this order: input type against symbol, symbol length, formula length, system
  // cutoffs, user cutoffs, alias length.
  const std::vector<Case> cases = {
      {"input type with a unit symbol", [](auto& f) { f.inputType = resources::InputType::ForceFX; },
       "cannot specify both inputType and custom unit symbol"},
      {"input type wins over a long alias",
       [](auto& f) {
         f.inputType = resources::InputType::ForceFX;
         // A 41-character alias fails on its own, but the input-type check comes first.
         f.alias = std::string(41, 'a');
       },
       "cannot specify both inputType and custom unit symbol"},
      {"input type with a blank symbol",
       [](auto& f) {
         f.inputType = resources::InputType::ForceFX;
         // A symbol that is blank after trimming counts as absent, so it may go with an input
         // type.
         f.customUnitSymbol = " \t ";
       },
       ""},
      {"symbol of 20", [](auto& f) { f.customUnitSymbol = std::string(20, 'u'); }, ""},
      {"symbol of 20 after trimming", [](auto& f) { f.customUnitSymbol = "  " + std::string(20, 'u') + "  "; }, ""},
      {"symbol of 21", [](auto& f) { f.customUnitSymbol = std::string(21, 'u'); },
       "custom unit symbol should be less than 20 characters"},
      {"symbol wins over formula",
       [](auto& f) {
         f.customUnitSymbol = std::string(21, 'u');
         // The 1001-character formula would also fail, but the symbol check is reached first.
         f.calibrationFormula = std::string(1001, 'a');
       },
       "custom unit symbol should be less than 20 characters"},
      {"formula of 1000", [](auto& f) { f.calibrationFormula = std::string(1000, 'a'); }, ""},
      {"formula of 1001", [](auto& f) { f.calibrationFormula = std::string(1001, 'a'); },
       "calibration formula should be less than 1000 characters"},
      {"formula wins over system cutoffs",
       [](auto& f) {
         f.calibrationFormula = std::string(1001, 'a');
         // A min of 20 against a max of 10 would fail, but the formula check runs earlier.
         f.minSystemCutoff = 20;
       },
       "calibration formula should be less than 1000 characters"},
      {"system min above max", [](auto& f) { f.minSystemCutoff = 11; },
       "min system cutoff should be less than the max system cutoff"},
      {"system min equal to max", [](auto& f) { f.minSystemCutoff = 10; }, ""},
      {"system NaN", [](auto& f) { f.minSystemCutoff = kNaN; }, ""},
      {"system wins over user cutoffs",
       [](auto& f) {
         f.minSystemCutoff = 11;
         // A user min of 6 against a max of 5 would fail, but system cutoffs are checked first.
         f.minUserCutoff = 6;
       },
       "min system cutoff should be less than the max system cutoff"},
      {"user min above max", [](auto& f) { f.minUserCutoff = 6; },
       "min user cutoff should be less than the max user cutoff"},
      {"user min equal to max", [](auto& f) { f.minUserCutoff = 5; },
       "min user cutoff should be less than the max user cutoff"},
      {"user min above max, max not in force",
       [](auto& f) {
         f.minUserCutoff = 6;
         // User cutoffs are compared only when both are in force.
         f.hasMaxUserCutoff = false;
       },
       ""},
      {"user min above max, min not in force",
       [](auto& f) {
         f.minUserCutoff = 6;
         f.hasMinUserCutoff = false;
       },
       ""},
      {"user NaN", [](auto& f) { f.maxUserCutoff = kNaN; }, ""},
      {"user cutoffs win over alias",
       [](auto& f) {
         f.minUserCutoff = 6;
         // The too-long alias is reported only after the user-cutoff check.
         f.alias = std::string(41, 'a');
       },
       "min user cutoff should be less than the max user cutoff"},
      {"alias of 40", [](auto& f) { f.alias = std::string(40, 'a'); }, ""},
      {"alias of 41", [](auto& f) { f.alias = std::string(41, 'a'); }, "alias should be 40 characters or less"},
      {"alias length counts bytes",
       [](auto& f) {
         // The limit counts bytes: 21 two-byte sequences make 42 bytes, which is over 40.
         f.alias.clear();
         for (int k = 0; k < 21; ++k) f.alias += "\xc3\xa9";  // 21 characters, 42 bytes
       },
       "alias should be 40 characters or less"},
  };
  // Each case starts from a fresh Valid(), so changes never pile up.
  for (const auto& c : cases) {
    TransformationFields f = Valid();
    c.change(f);
    auto t = NewTransformation(f);
    if (c.want.empty()) {
      EXPECT_TRUE(t.ok()) << c.label << ": " << t.Message();
    } else {
      ASSERT_FALSE(t.ok()) << c.label;
      EXPECT_EQ(t.Message(), c.want) << c.label;
    }
  }
}

TEST(NewTransformationTest, TrimsTheSymbolAndKeepsEverythingElse) {
  TransformationFields f = Valid();
  // Leading spaces and the trailing tab go; the character inside is kept.
  f.customUnitSymbol = "  N·m\t";
  auto t = NewTransformation(f);
  ASSERT_TRUE(t.ok()) << t.Message();
  EXPECT_EQ(t->CustomUnitSymbol(), "N·m");
  EXPECT_EQ(t->ID(), "T1");
  EXPECT_EQ(t->CreateTime(), f.createTime);
  EXPECT_EQ(t->Alias(), "thrust");
  EXPECT_EQ(t->MinSystemCutoff(), -10);
  EXPECT_EQ(t->MaxSystemCutoff(), 10);
  EXPECT_EQ(t->UserMin(), -5);
  EXPECT_EQ(t->UserMax(), 5);
  EXPECT_TRUE(t->HasUserMin());
  EXPECT_TRUE(t->HasUserMax());
  EXPECT_EQ(t->CalibrationFormula(), "a * 2");
  ASSERT_EQ(t->CalibrationFormulaInputs().size(), 1u);
  EXPECT_TRUE(t->CalibrationFormulaInputs()[0].Equal(Input("B", 1)));

  f.inputType = resources::InputType::ForceFX;
  // With an input type set, a blank symbol is stored as empty.
  f.customUnitSymbol = "   ";
  auto typed = NewTransformation(f);
  ASSERT_TRUE(typed.ok()) << typed.Message();
  EXPECT_EQ(typed->CustomUnitSymbol(), "");
  EXPECT_EQ(typed->InputType(), resources::InputType::ForceFX);
}

TEST(NewTransformationTest, DrawsAnIdentifierForABlankOne) {
  for (const char* blank : {"", "   ", "\t\n"}) {
    TransformationFields f = Valid();
    f.id = blank;
    auto t = NewTransformation(f);
    ASSERT_TRUE(t.ok()) << t.Message();
    // Seven characters: "A-" plus five alphanumerics.
    ASSERT_EQ(t->ID().size(), 7u) << t->ID();
    EXPECT_EQ(t->ID().substr(0, 2), "A-");
    for (char c : t->ID().substr(2)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << t->ID();
  }
  TransformationFields f = Valid();
  f.id = "";
  // Each blank identifier gets a fresh draw, so two drawn identifiers differ.
  EXPECT_NE(NewTransformation(f)->ID(), NewTransformation(f)->ID());

  f.id = " kept as given ";
  // A non-blank identifier is kept untrimmed, unlike the unit symbol.
  EXPECT_EQ(NewTransformation(f)->ID(), " kept as given ");
}

TEST(NewTransformationTest, ZeroCreationTimeBecomesNow) {
  TransformationFields f = Valid();
  f.createTime = resources::kZeroTimePoint;
  // Reading the clock before and after brackets whatever time NewTransformation drew.
  const auto before = std::chrono::system_clock::now();
  auto t = NewTransformation(f);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(t.ok());
  EXPECT_GE(t->CreateTime(), before);
  EXPECT_LE(t->CreateTime(), after);
}

// Only the Core's zero time point means "not given": the Unix epoch (what an
// absent creation time in the file reads as) is kept, so reading one stored
// list twice gives equal transformations.
TEST(NewTransformationTest, TheUnixEpochIsKeptAsACreationTime) {
  TransformationFields f = Valid();
  // A default TimePoint is the epoch, and it is not replaced.
  f.createTime = TimePoint{};
  auto t = NewTransformation(f);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->CreateTime(), TimePoint{});
  f.createTime = resources::kEarliestTimePoint;
  EXPECT_EQ(NewTransformation(f)->CreateTime(), resources::kEarliestTimePoint);
}

TEST(TransformationEqualTest, ComparesEveryComparedField) {
  // base comes from unchanged Valid() fields, and every case below is compared against it.
  const Transformation base = *NewTransformation(Valid());
  EXPECT_TRUE(base.Equal(*NewTransformation(Valid())));

  struct Case {
    const char* label;
    std::function<void(TransformationFields&)> change;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"id", [](auto& f) { f.id = "T2"; }, false},
      {"creation time", [](auto& f) { f.createTime += std::chrono::nanoseconds(1); }, false},
      {"alias", [](auto& f) { f.alias = "other"; }, false},
      {"input type",
       [](auto& f) {
         f.inputType = resources::InputType::ForceFX;
         // The symbol is cleared because an input type together with a symbol would be refused.
         f.customUnitSymbol = "";
       },
       false},
      {"min system cutoff", [](auto& f) { f.minSystemCutoff = -11; }, false},
      {"max system cutoff", [](auto& f) { f.maxSystemCutoff = 11; }, false},
      {"maker flag", [](auto& f) { f.zelkorRobotics = true; }, false},
      {"formula", [](auto& f) { f.calibrationFormula = "a * 3"; }, false},
      {"fixed inputs", [](auto& f) { f.fixedInputs = true; }, false},
      {"min user cutoff", [](auto& f) { f.minUserCutoff = -4; }, false},
      {"max user cutoff", [](auto& f) { f.maxUserCutoff = 4; }, false},
      {"has min user cutoff", [](auto& f) { f.hasMinUserCutoff = false; }, false},
      {"has max user cutoff", [](auto& f) { f.hasMaxUserCutoff = false; }, false},
      {"one more input", [](auto& f) { f.calibrationFormulaInputs.push_back(Input("B", 2)); }, false},
      {"no inputs", [](auto& f) { f.calibrationFormulaInputs.clear(); }, false},
      {"another input", [](auto& f) { f.calibrationFormulaInputs = {Input("B", 2)}; }, false},
      {"unit symbol is not compared", [](auto& f) { f.customUnitSymbol = "kgf"; }, true},
      {"draft flag is not compared", [](auto& f) { f.isDraft = true; }, true},
  };
  // Both directions are checked so that Equal is shown to be symmetric.
  for (const auto& c : cases) {
    TransformationFields f = Valid();
    c.change(f);
    auto other = NewTransformation(f);
    ASSERT_TRUE(other.ok()) << c.label << ": " << other.Message();
    EXPECT_EQ(base.Equal(*other), c.equal) << c.label;
    EXPECT_EQ(other->Equal(base), c.equal) << c.label;
  }
}

TEST(TransformationEqualTest, NaNCutoffNeverEqualsItself) {
  TransformationFields f = Valid();
  f.maxSystemCutoff = kNaN;
  auto t = NewTransformation(f);
  ASSERT_TRUE(t.ok());
  // Cutoffs are compared by value, and NaN != NaN, so a transformation is unequal to itself here.
  EXPECT_FALSE(t->Equal(*t));
}

TEST(TransformationEqualTest, LogsChangedInputs) {
  thraxel::testing::LogCapture log;
  const Transformation a = *NewTransformation(Valid());
  TransformationFields f = Valid();
  // The input is a source naming transformation T9 rather than a board input.
  f.calibrationFormulaInputs = {*resources::NewSignalSource(std::nullopt, "T9")};
  EXPECT_FALSE(a.Equal(*NewTransformation(f)));
  // The log names the receiver's ID and formula, then its input, then the other's input.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"List of inputs for T1 have changed", "a * 2", "HAS INPUT ID:  B 1",
                                                   "HAS TRANSFORMATION ID:  T9"}));

  // Nothing is logged when something else differs too.
  log.Clear();
  // The log appears only when the input list is the only difference.
  f.alias = "other";
  EXPECT_FALSE(a.Equal(*NewTransformation(f)));
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace thraxel::config
