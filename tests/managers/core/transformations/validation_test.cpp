/*
 * Tests ValidateTransformations through Check, which builds a fresh formula cache and returns the
 * validation message, empty when the list is accepted. Transformations come from
 * config::NewTransformation via Make, and a fixture that fails to build is reported with its error
 * message. The cases cover duplicate ids, formula parse errors, the one-draft limit and which
 * element's error wins. They also cover which fields of a Zelkor Robotics transformation may
 * differ from the current list, and when a new one may be created.
 */
#include "managers/core/transformations/validation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace thraxel::core {
namespace {

using namespace std::chrono_literals;
using config::Transformation;
using config::TransformationFields;
using List = std::vector<Transformation>;

// A whole second, so adding 499 ms stays in the same rounded second while 500 ms does not, as the
// CreateTime cases rely on.
const resources::TimePoint kCreated = resources::TimePoint(std::chrono::seconds(1'700'000'000));

Transformation Make(TransformationFields f) {
  auto t = config::NewTransformation(std::move(f));
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return *t;
}

// Formula "a" and non-draft by default, so most cases differ only in id or in the one field under
// test.
Transformation Plain(const std::string& id, const std::string& formula = "a", bool draft = false) {
  return Make({.id = id, .createTime = kCreated, .calibrationFormula = formula, .isDraft = draft});
}

// Different n give different sources, which the CalibrationFormulaInputs cases compare.
resources::SignalSource Input(int64_t n) {
  return *resources::NewSignalSource(resources::InputID{"COM3", resources::InputNumber(n)}, {});
}

// Baseline of a Zelkor Robotics transformation with fixed inputs; each protected-field case
// changes one or two of these fields from here.
TransformationFields MakerFields() {
  return {.id = "AB123",
          .createTime = kCreated,
          .alias = "thrust",
          .customUnitSymbol = "gf",
          .minSystemCutoff = -5,
          .maxSystemCutoff = 5,
          .zelkorRobotics = true,
          .calibrationFormula = "a * 2",
          .calibrationFormulaInputs = {Input(1)},
          .fixedInputs = true};
}

// A new cache per call keeps parse results from one case out of the next.
std::string Check(const List& next, const List& current = {}, bool internal = false, bool allowNewZelkor = false) {
  formula::FormulaCache cache;
  return ValidateTransformations(next, current, internal, allowNewZelkor, cache).Message();
}

TEST(ValidateTransformations, AcceptsDistinctIdsWorkingFormulasAndOneDraft) {
  EXPECT_EQ(Check({}), "");
  // Empty formulas pass, and a single draft is allowed beside non-draft entries.
  EXPECT_EQ(Check({Plain("A", ""), Plain("B", "a * 2 + b"), Plain("C", "z", true), Plain("D", "1 / a")}), "");
}

TEST(ValidateTransformations, RefusesTheFirstBadElementWithItsMessage) {
  struct Case {
    List next;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{Plain("A"), Plain("B"), Plain("A")}, "duplicate transformation id found: A"},
           {{Plain("A", "a / b")}, "formula a / b parse error: result of the evaluated expression is NaN"},
           {{Plain("A", "a +")}, "formula a + parse error: unexpected end of formula"},
           {{Plain("A", "a > b")}, "formula a > b parse error: result is not a float64"},
           {{Plain("A", "min(a)")}, "formula min(a) parse error: panic: min needs 2 arguments, got 1"},
           {{Plain("A", "", true), Plain("B", "", true)}, "only one draft transformation is allowed"},
           // Element by element: the earlier element's failure wins.
           {{Plain("A"), Plain("A", "a +")}, "duplicate transformation id found: A"},
           {{Plain("A", "a +"), Plain("A")}, "formula a + parse error: unexpected end of formula"},
           {{Plain("A", "", true), Plain("B", "(", true)}, "formula ( parse error: unexpected end of formula"},
       }) {
    // Each case is validated on its own, and only the first failing element's message is returned.
    EXPECT_EQ(Check(c.next), c.error);
  }
}

TEST(ValidateTransformations, ProtectedFieldsOfMakerTransformationsCannotChange) {
  // The current list holds the unchanged transformation, and each case sends a changed copy with
  // the same id.
  const List current = {Make(MakerFields())};
  struct Case {
    std::function<void(TransformationFields&)> change;
    std::string field;  // "" when accepted
  };
  for (const Case& c : std::vector<Case>{
           {[](auto& f) { f.alias = "renamed"; }, ""},
           {[](auto& f) {
              f.hasMaxUserCutoff = true;
              f.maxUserCutoff = 3;
            },
            ""},
           {[](auto& f) { f.createTime += 499ms; }, ""},  // same second once rounded
           {[](auto& f) { f.createTime += 500ms; }, "CreateTime"},
           {[](auto& f) {
              // Two fields change here, yet the expected message names only InputType.
              f.inputType = resources::InputType::UncalibratedGeneralAnalogInput;
              f.customUnitSymbol = "";
            },
            "InputType"},
           {[](auto& f) { f.customUnitSymbol = "kgf"; }, "CustomUnitSymbol"},
           {[](auto& f) { f.minSystemCutoff = -6; }, "MinSystemCutoff"},
           {[](auto& f) { f.maxSystemCutoff = 6; }, "MaxSystemCutoff"},
           {[](auto& f) { f.calibrationFormula = "a * 3"; }, "CalibrationFormula"},
           {[](auto& f) { f.fixedInputs = false; }, "FixedInputs"},
           {[](auto& f) { f.calibrationFormulaInputs = {Input(2)}; }, "CalibrationFormulaInputs"},
           {[](auto& f) { f.calibrationFormulaInputs = {}; }, "CalibrationFormulaInputs"},
       }) {
    TransformationFields f = MakerFields();
    c.change(f);
    // An empty field name means the change must be accepted.
    const std::string want =
        c.field.empty() ? "" : "changes to disallowed field " + c.field + " detected on Zelkor Robotics transformation";
    EXPECT_EQ(Check({Make(f)}, current), want);
    // The internal flag does not lift the protection: the result is the same either way.
    EXPECT_EQ(Check({Make(f)}, current, /*internal=*/true), want);
  }
}

// Inputs are protected only while fixedInputs is set in the current transformation.
TEST(ValidateTransformations, InputsOfAMakerTransformationWithoutFixedInputsMayChange) {
  TransformationFields f = MakerFields();
  f.fixedInputs = false;
  const List current = {Make(f)};
  f.calibrationFormulaInputs = {Input(7), Input(8)};
  EXPECT_EQ(Check({Make(f)}, current), "");
}

// A Zelkor Robotics transformation absent from the current list is refused unless allowNewZelkor
// or internal is set, or it is a draft.
TEST(ValidateTransformations, NewMakerTransformationsOnlyThroughTheDownloadDraftsOrInternally) {
  const std::string refused = "user is not allowed to create a new Zelkor Robotics transformation";
  const Transformation maker = Make(MakerFields());
  EXPECT_EQ(Check({maker}), refused);
  EXPECT_EQ(Check({maker}, {}, false, /*allowNewZelkor=*/true), "");
  EXPECT_EQ(Check({maker}, {}, /*internal=*/true), "");
  // A draft passes even with both flags off.
  TransformationFields draft = MakerFields();
  draft.isDraft = true;
  EXPECT_EQ(Check({Make(draft)}), "");
  // A user transformation of that ID (same fields) does not make it the maker's.
  TransformationFields users = MakerFields();
  users.zelkorRobotics = false;
  EXPECT_EQ(Check({maker}, {Make(users)}), refused);
  // An existing maker transformation may be sent back unchanged.
  EXPECT_EQ(Check({maker}, {maker}), "");
}

}  // namespace
}  // namespace thraxel::core
