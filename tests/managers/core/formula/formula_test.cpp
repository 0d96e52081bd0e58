// Formulas and their exact results (as floats), the way stored calibrations
// must keep evaluating; every case runs both compiled once and parsed at the
// call.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "managers/core/formula/compiler.h"
#include "managers/core/formula/evaluate.h"

namespace thraxel::formula {
namespace {

// Checks the formula language case by case. Each table Case is evaluated parsed at the call, then
// compiled and run twice, then compiled without fusing. Every path must give the same float with
// the same sign, or fail with the same exact message. A compile error counts as the compiled
// path's result, so syntax errors are checked on both paths. The nesting tests push the depth
// limit with very deep formulas and show that long flat ones stay within it. kNaN is a double
// because it is passed as a parameter value, to show that NaN arguments end in the NaN result
// error.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Results are floats, so infinities are compared with the float infinity; a double result beyond
// the float range, such as 1e39, also comes out as this.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Marks a case that must fail; message is compared for exact equality with the error's Message(),
// so any change of wording breaks the table.
struct Fails {
  std::string message;
};

struct Case {
  std::string formula;
  // Values by position: the first is parameter a, the second b, and so on.
  std::vector<double> params;
  std::variant<float, Fails> expected;
};

// GoogleTest prints parameter values in failure messages; with this each case shows as its formula
// in quotes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << '"' << c.formula << '"'; }

// An expected Fails needs an error with that exact message. An expected float needs success and an
// exact match, checked twice: EXPECT_EQ treats 0.0 and -0.0 as equal, so only the signbit check
// tells "-0" (-0.0f) from 0.
void Check(const Case& c, const Result<float>& got, const char* path) {
  SCOPED_TRACE(std::string(path) + ": " + c.formula);
  if (const auto* fails = std::get_if<Fails>(&c.expected)) {
    // The streamed text is built only when the assertion fails, that is when got is ok, so value()
    // is never read from an error; the same holds for error() below.
    ASSERT_FALSE(got.ok()) << "gave " << got.value();
    EXPECT_EQ(got.error().Message(), fails->message);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const float want = std::get<float>(c.expected);
  EXPECT_EQ(*got, want);
  EXPECT_EQ(std::signbit(*got), std::signbit(want));
}

class FormulaTable : public ::testing::TestWithParam<Case> {};

TEST_P(FormulaTable, GivesExactResult) {
  const Case& c = GetParam();
  Check(c, EvaluateFormula(c.formula, c.params), "parsed at the call");
  auto program = Compile(c.formula);
  // Wrapping the compile error as a Result<float> lets the same expected message cover the
  // compiled path, and the case ends since there is no program to run.
  if (!program.ok()) {
    // A compile error is the same whichever way the formula is evaluated.
    Check(c, Result<float>(program.error()), "compiled");
    return;
  }
  Check(c, Evaluate(*program, c.params), "compiled");
  // Running the same program again must give the same outcome, so a run may leave nothing in the
  // program that changes the next.
  Check(c, Evaluate(*program, c.params), "compiled, second run");
  // This compile turns fusing off; it must succeed whenever the default one did and give the same
  // results.
  auto plain = Compile(c.formula, /*fuse=*/false);
  ASSERT_TRUE(plain.ok());
  Check(c, Evaluate(*plain, c.params), "compiled without fusing");
}

// Zeros(26) sets a to z all to 0, so "a / b" reaches 0 / 0. The empty formula is accepted with 27
// values, while "a" with Counting(27) fails on the 26-parameter limit.
std::vector<double> Zeros(std::size_t n) { return std::vector<double>(n, 0.0); }
// Parameter number k gets the value k: a is 1 and z is 26, so "a + z" gives 27.
std::vector<double> Counting(std::size_t n) {
  std::vector<double> v;
  for (std::size_t k = 1; k <= n; ++k) v.push_back(static_cast<double>(k));
  return v;
}

// Operators group from the left at each level, so 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64 and 10 - 4 - 3
// is 3. A leading minus applies after **, giving -2 ** 2 = -4. In 2 ** -1 ** 2 it takes only the
// 1, so the result is (2 ** -1) ** 2 = 0.25. Expectations such as 0.1 + 0.2 are worked in double
// and cast once, which the formula's results must match. That cast turns 1e300 * 1e300 and 1e39
// into infinity and 1e-50 into 0.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, FormulaTable,
    ::testing::Values(Case{"a * 2 + b", {3, 1}, 7.0f}, Case{"pi", {}, static_cast<float>(std::numbers::pi)},
                      Case{"", {}, 0.0f}, Case{"", Zeros(27), 0.0f}, Case{" \t\n", {}, 0.0f},
                      Case{"1 + 2 * 3", {}, 7.0f}, Case{"(1 + 2) * 3", {}, 9.0f}, Case{"10 - 4 - 3", {}, 3.0f},
                      Case{"64 / 4 / 2", {}, 8.0f}, Case{"0.1 + 0.2", {}, static_cast<float>(0.1 + 0.2)},
                      Case{"a/3", {1}, static_cast<float>(1.0 / 3.0)},
                      // Remainder: same level as * and /, sign of the dividend.
                      Case{"7 % 4 * 2", {}, 6.0f}, Case{"2 * 7 % 4", {}, 2.0f}, Case{"-7 % 3", {}, -1.0f},
                      Case{"7 % -3", {}, 1.0f}, Case{"-7.5 % 2", {}, -1.5f},
                      Case{"5 % 0", {}, Fails{"result of the evaluated expression is NaN"}},
                      // Power: tighter than * / %, grouped from the left like every level.
                      Case{"2 ** 3 ** 2", {}, 64.0f}, Case{"2 ** 3 * 2", {}, 16.0f}, Case{"2 * 3 ** 2", {}, 18.0f},
                      Case{"2 ** 10 % 1000", {}, 24.0f}, Case{"4 ** 0.5", {}, 2.0f},
                      // Unary minus: looser than ** on its left, allowed as the exponent.
                      Case{"-2 ** 2", {}, -4.0f}, Case{"(-2) ** 2", {}, 4.0f}, Case{"2 ** -1", {}, 0.5f},
                      Case{"2 ** -1 ** 2", {}, 0.25f}, Case{"-a ** 2", {3}, -9.0f}, Case{"--3", {}, 3.0f},
                      Case{"3 - -2", {}, 5.0f}, Case{"2 * -3", {}, -6.0f}, Case{"-0", {}, -0.0f},
                      // IEEE division.
                      Case{"1 / 0", {}, kInf}, Case{"-1 / 0", {}, -kInf},
                      Case{"a / b", Zeros(26), Fails{"result of the evaluated expression is NaN"}},
                      Case{"0 / 0", {}, Fails{"result of the evaluated expression is NaN"}},
                      // Beyond the float range after conversion.
                      Case{"1e300 * 1e300", {}, kInf}, Case{"1e39", {}, kInf}, Case{"1e-50", {}, 0.0f}));

// Positions count characters from 1; in "1 + 1e-400" the number starts at 5. A number stops where
// its syntax ends, so "1.2.3" reads 1.2 and fails on .3, and "0x10" reads 0 and fails on x10.
// 1e999 and 1e-400 fail as numbers, while 1e39 and 1e-50 parse and only overflow or underflow as
// floats.
INSTANTIATE_TEST_SUITE_P(Literals, FormulaTable,
                         ::testing::Values(Case{"1e-3", {}, 0.001f}, Case{"2.5E+2", {}, 250.0f}, Case{".5", {}, 0.5f},
                                           Case{"5.", {}, 5.0f}, Case{"007", {}, 7.0f}, Case{"1E3*a", {2}, 2000.0f},
                                           Case{"2e", {}, Fails{"unexpected e at position 2"}},
                                           Case{"1e999", {}, Fails{"number 1e999 out of range at position 1"}},
                                           Case{"1 + 1e-400", {}, Fails{"number 1e-400 out of range at position 5"}},
                                           Case{"1.2.3", {}, Fails{"unexpected .3 at position 4"}},
                                           Case{"0x10", {}, Fails{"unexpected x10 at position 2"}}));

// Arity and argument types fail with "panic:" messages, with argument numbers counted from 1.
// Extra arguments are evaluated, so a missing c fails, but their type and value are not checked,
// so NaN or true there goes unnoticed. NaN in either place of min, max or clamp ends in the NaN
// error. min(0, -0) keeps -0 and max(-0, 0) keeps +0, which the signbit check enforces. The
// log10(a) expectation repeats that sum in double, then casts.
INSTANTIATE_TEST_SUITE_P(
    Functions, FormulaTable,
    ::testing::Values(
        Case{"sqrt(16)", {}, 4.0f}, Case{"sqrt(-1)", {}, Fails{"result of the evaluated expression is NaN"}},
        Case{"exp(0)", {}, 1.0f}, Case{"exp(1)", {}, static_cast<float>(std::numbers::e)}, Case{"log(1)", {}, 0.0f},
        Case{"log(0)", {}, -kInf}, Case{"log10(100)", {}, 2.0f},
        // The natural logarithm times 0.4342944819032518, not a correctly rounded log10.
        Case{"log10(1e15) == 15 ? 1 : 0", {}, 0.0f}, Case{"log10(1e15) < 15 ? 1 : 0", {}, 1.0f},
        Case{"log10(1000)", {}, 3.0f}, Case{"log10(a)", {7}, static_cast<float>(std::log(7.0) * 0.4342944819032518)},
        Case{"abs(-3)", {}, 3.0f}, Case{"abs(a)", {-0.0}, 0.0f}, Case{"min(1, 2)", {}, 1.0f},
        Case{"max(1, 2)", {}, 2.0f}, Case{"min(a, 1)", {kNaN}, Fails{"result of the evaluated expression is NaN"}},
        Case{"min(1, a)", {kNaN}, Fails{"result of the evaluated expression is NaN"}},
        Case{"max(1, a)", {kNaN}, Fails{"result of the evaluated expression is NaN"}}, Case{"min(0, -0)", {}, -0.0f},
        Case{"max(-0, 0)", {}, 0.0f}, Case{"clamp(5, 0, 3)", {}, 3.0f}, Case{"clamp(-1, 0, 3)", {}, 0.0f},
        Case{"clamp(2, 0, 3)", {}, 2.0f}, Case{"clamp(5, 3, 0)", {}, 0.0f},  // min(max(5, 3), 0)
        Case{"clamp(a, 0, 1)", {kNaN}, Fails{"result of the evaluated expression is NaN"}},
        // Extra arguments are ignored (after being evaluated).
        Case{"min(1, 2, 0)", {}, 1.0f}, Case{"abs(-1, 0 / 0)", {}, 1.0f}, Case{"abs(-1, 1 > 0)", {}, 1.0f},
        Case{"abs(1, c)", {1}, Fails{"no value for parameter c"}}, Case{"sqrt(min(a, b) * 4)", {9, 16}, 6.0f},
        Case{"min(1)", {}, Fails{"panic: min needs 2 arguments, got 1"}},
        Case{"abs()", {}, Fails{"panic: abs needs 1 argument, got 0"}},
        Case{"clamp(1, 2)", {}, Fails{"panic: clamp needs 3 arguments, got 2"}},
        Case{"sqrt(1 > 0)", {}, Fails{"panic: argument 1 of sqrt is not a number"}},
        Case{"max(1, 1 > 0)", {}, Fails{"panic: argument 2 of max is not a number"}}));

// True and false are values of their own, usable in ?:, &&, || and !, but a formula must end as a
// number, and mixing them with numbers fails with the messages below. In "1 > 0 || 1" the left
// side decides and becomes the result, so the 1 is never checked and only "not a float64" is
// reported. "1 < 0 || 1" reaches the 1 and fails there. Cases with a missing c pass because c sits
// on a path not taken.
INSTANTIATE_TEST_SUITE_P(
    Conditions, FormulaTable,
    ::testing::Values(Case{"a > 1 ? 10 : 20", {2}, 10.0f}, Case{"a > 1 ? 10 : 20", {1}, 20.0f},
                      Case{"a >= 1 ? 10 : 20", {1}, 10.0f}, Case{"a < 0 ? -a : a", {-4}, 4.0f},
                      Case{"a <= b ? a : b", {3, 2}, 2.0f}, Case{"a == b ? 1 : 0", {2, 2}, 1.0f},
                      Case{"a != b ? 1 : 0", {2, 2}, 0.0f}, Case{"a > 0 ? 1 : a < 0 ? -1 : 0", {-5}, -1.0f},
                      Case{"a > 0 ? 1 : a < 0 ? -1 : 0", {0}, 0.0f}, Case{"a != 0 && b != 0 ? 1 : 2", {1, 0}, 2.0f},
                      Case{"a != 0 || b != 0 ? 1 : 2", {1, 0}, 1.0f}, Case{"!(a > 0) ? 1 : 2", {1}, 2.0f},
                      Case{"a > 0 && b > 0 || c > 0 ? 1 : 2", {0, 0, 1}, 1.0f},
                      Case{"(a > 0) == (b > 0) ? 1 : 2", {1, 1}, 1.0f}, Case{"1 + 1 > 1 ? 3 : 4", {}, 3.0f},
                      // Only the branch taken is evaluated; && and || stop once decided.
                      Case{"a > 0 ? 1 : c", {1}, 1.0f}, Case{"a > 0 || c > 0 ? 1 : 2", {1}, 1.0f},
                      Case{"a > 0 && c > 0 ? 1 : 2", {0}, 2.0f},
                      Case{"a > 0 ? 1 : c", {0}, Fails{"no value for parameter c"}},
                      // Branch ends next to operators: nothing may be folded across a jump.
                      Case{"a * (b > 0 ? 2 : 3)", {5, 1}, 10.0f}, Case{"a * (b > 0 ? 2 : 3)", {5, -1}, 15.0f},
                      Case{"(b > 0 ? 2 : 3) * a", {5, 1}, 10.0f}, Case{"-(b > 0 ? 2 : 3)", {0, 1}, -2.0f},
                      Case{"(b > 0 ? a : c) - 1", {5, 1}, 4.0f}, Case{"2 ** (b > 0 ? 3 : 4) ** 2", {0, 1}, 64.0f},
                      Case{"(a > 0 && b > 0) == (c > 0) ? 1 : 2", {1, 0, 0}, 1.0f},
                      Case{"a > 1", {2}, Fails{"result is not a float64"}},
                      Case{"1 > 0 ? 1 > 0 : 2", {}, Fails{"result is not a float64"}},
                      Case{"1 ? 2 : 3", {}, Fails{"condition of ?: must be true or false"}},
                      Case{"1 && 1 > 0", {}, Fails{"operator && needs true or false"}},
                      Case{"1 > 0 || 1", {}, Fails{"result is not a float64"}},  // decided before the 1
                      Case{"1 < 0 || 1", {}, Fails{"operator || needs true or false"}},
                      Case{"!1", {}, Fails{"operator ! needs true or false"}},
                      Case{"(1 > 0) + 1", {}, Fails{"operator + needs numbers"}},
                      Case{"-(1 > 0)", {}, Fails{"operator unary - needs numbers"}},
                      Case{"(1 > 0) == 1 ? 1 : 2", {}, Fails{"operator == compares a number with true or false"}}));

// Each of the 26 lowercase letters is a parameter, even e, which reads the fifth value here, while
// pi is a built-in name. A letter beyond the values given fails, whether c with two values or a
// with none.
INSTANTIATE_TEST_SUITE_P(
    Parameters, FormulaTable,
    ::testing::Values(Case{"z", Counting(26), 26.0f}, Case{"a + z", Counting(26), 27.0f},
                      Case{"a", Counting(27), Fails{"cannot evaluate more than 26 formula parameters"}},
                      Case{"c", {1, 2}, Fails{"no value for parameter c"}},
                      Case{"a", {}, Fails{"no value for parameter a"}},
                      // The letters are parameters; nothing else is a name.
                      Case{"A", {1}, Fails{"unknown name A at position 1"}},
                      Case{"ab", {1, 2}, Fails{"unknown name ab at position 1"}}, Case{"e", {1, 2, 3, 4, 5}, 5.0f},
                      Case{"pi * 2", {}, static_cast<float>(std::numbers::pi * 2)}));

// Messages name the token found and its 1-based position, or the end of the formula when input
// runs out. A letter followed by ( is read as a function call, so a(1) fails as an unknown
// function. Unknown characters are quoted, or shown in hex when not printable. Single = and unary
// + are not accepted.
INSTANTIATE_TEST_SUITE_P(
    SyntaxErrors, FormulaTable,
    ::testing::Values(Case{"1 +", {}, Fails{"unexpected end of formula"}}, Case{"(1", {}, Fails{"missing )"}},
                      Case{"min(1, 2", {}, Fails{"missing )"}}, Case{"1)", {}, Fails{"unexpected ) at position 2"}},
                      Case{"2 3", {}, Fails{"unexpected 3 at position 3"}},
                      Case{"1 +* 2", {}, Fails{"unexpected * at position 4"}},
                      Case{"foo(1)", {}, Fails{"unknown function foo at position 1"}},
                      Case{"a(1)", {1}, Fails{"unknown function a at position 1"}},
                      Case{"sqrt", {}, Fails{"missing ( after function sqrt at position 1"}},
                      Case{"min(1,)", {}, Fails{"unexpected ) at position 7"}},
                      Case{"1 ? 2", {}, Fails{"missing : of ?: at end of formula"}},
                      Case{"1 # 2", {}, Fails{"invalid character '#' at position 3"}},
                      Case{"a = 1", {1}, Fails{"invalid character '=' at position 3"}},
                      Case{std::string("1 +\x01"), {}, Fails{"invalid character 0x01 at position 4"}},
                      Case{"+1", {}, Fails{"unexpected + at position 1"}},
                      Case{"()", {}, Fails{"unexpected ) at position 2"}}));

// Wraps 1 in `levels` pairs of parentheses: Nested(2) is "((1))".
std::string Nested(std::size_t levels) { return std::string(levels, '(') + "1" + std::string(levels, ')'); }

// value_or(-1) turns a failure into -1, so the deepest accepted formula must really give 1. Each
// parenthesis adds a level, and so does each unary minus, after ** too, and each ternary whose
// else branch holds the next. With 100000 of them the evaluator must still return the depth error,
// so the limit is enforced before that depth reaches the stack.
TEST(FormulaNesting, AcceptsUpToTheLimitAndRefusesDeeperWithoutExhaustingTheStack) {
  EXPECT_EQ(EvaluateFormula(Nested(kMaxNesting - 1), {}).value_or(-1), 1.0f);
  const std::string tooDeep = "formula nested too deeply (more than 64 levels)";
  EXPECT_EQ(EvaluateFormula(Nested(kMaxNesting + 1), {}).Message(), tooDeep);
  EXPECT_EQ(EvaluateFormula(Nested(100000), {}).Message(), tooDeep);
  EXPECT_EQ(EvaluateFormula(std::string(100000, '-') + "1", {}).Message(), tooDeep);
  EXPECT_EQ(EvaluateFormula("2 ** " + std::string(100000, '-') + "1", {}).Message(), tooDeep);
  std::string ternaries;
  for (int k = 0; k < 1000; ++k) ternaries += "a > 0 ? 1 : ";
  EXPECT_EQ(EvaluateFormula(ternaries + "0", {{1.0}}).Message(), tooDeep);
}

// 20000 additions keep the depth flat because each + groups left on one level, and 5000 arguments
// sit side by side in one call. max keeps only its first two arguments, so the result is max(0, 1)
// = 1 while every extra 1 is still parsed.
TEST(FormulaNesting, LongFlatFormulasNeedNoNesting) {
  std::string sum = "0";
  for (int k = 0; k < 20000; ++k) sum += " + 1";
  EXPECT_EQ(EvaluateFormula(sum, {}).value_or(-1), 20000.0f);
  std::string args = "max(0";
  for (int k = 0; k < 5000; ++k) args += ", 1";
  EXPECT_EQ(EvaluateFormula(args + ")", {}).value_or(-1), 1.0f);
}

}  // namespace
}  // namespace thraxel::formula
