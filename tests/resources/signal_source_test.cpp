/*
 * Checks NewSignalSource, which builds a SignalSource from an optional input ID and an optional
 * transformation ID: the order of its checks and their messages, which member the result holds,
 * equality within and across kinds and between optional sources, and the one line that Print logs.
 * The two helpers build valid sources and fail the test if building them does not succeed.
 */
#include "resources/signal_source.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace thraxel::resources {
namespace {

// Builds an input-based source; negative input numbers are accepted, as the -3 below shows.
SignalSource InputSource(const std::string& board, int64_t number) {
  auto ss = NewSignalSource(InputID{board, InputNumber(number)}, std::nullopt);
  EXPECT_TRUE(ss.ok()) << ss.Message();
  return *ss;
}

SignalSource TransformationSource(const std::string& id) {
  auto ss = NewSignalSource(std::nullopt, id);
  EXPECT_TRUE(ss.ok()) << ss.Message();
  return *ss;
}

TEST(NewSignalSourceTest, ChecksInOrder) {
  struct Case {
    const char* label;
    std::optional<InputID> i;
    std::optional<TransformationID> tr;
    std::string want;
  };
  // Each case breaks several rules at once, so the expected message shows which check comes first:
  // empty transformation ID, then empty board, then zero input number, then both present, and last
  // neither present.
  const std::vector<Case> cases = {
      {"empty transformation wins over everything", InputID{"", InputNumber(0)}, "",
       "transformation ID cannot be an empty string"},
      {"empty transformation alone", std::nullopt, "", "transformation ID cannot be an empty string"},
      {"empty board before zero input", InputID{"", InputNumber(0)}, "t", "input ID board cannot be an empty string"},
      {"zero input before both", InputID{"B", InputNumber(0)}, "t", "input ID cannot be 0"},
      {"both present", InputID{"B", InputNumber(1)}, "t",
       "cannot specify both input and transformation as a signal source"},
      {"neither present", std::nullopt, std::nullopt, "at least one input or transformation must be specified"},
  };
  for (const auto& c : cases) {
    auto ss = NewSignalSource(c.i, c.tr);
    ASSERT_FALSE(ss.ok()) << c.label;
    EXPECT_EQ(ss.Message(), c.want) << c.label;
  }
}

TEST(NewSignalSourceTest, KeepsThePresentMember) {
  auto input = InputSource("B", -3);
  EXPECT_TRUE(input.HasInput());
  EXPECT_FALSE(input.HasTransformation());
  // Input returns the stored ID unchanged, negative number included.
  EXPECT_EQ(input.Input(), (InputID{"B", InputNumber(-3)}));

  auto tr = TransformationSource("abc");
  EXPECT_FALSE(tr.HasInput());
  EXPECT_TRUE(tr.HasTransformation());
  EXPECT_EQ(tr.Transformation(), "abc");
}

TEST(SignalSourceTest, Equal) {
  EXPECT_TRUE(InputSource("B", 7).Equal(InputSource("B", 7)));
  EXPECT_FALSE(InputSource("B", 7).Equal(InputSource("B", 8)));
  EXPECT_FALSE(InputSource("B", 7).Equal(InputSource("C", 7)));
  EXPECT_TRUE(TransformationSource("x").Equal(TransformationSource("x")));
  EXPECT_FALSE(TransformationSource("x").Equal(TransformationSource("y")));
  // Never across kinds, even when the strings coincide.
  EXPECT_FALSE(InputSource("x", 1).Equal(TransformationSource("x")));
  EXPECT_FALSE(TransformationSource("x").Equal(InputSource("x", 1)));

  // Missing sources.
  std::optional<SignalSource> none;
  // The free Equal over optionals holds two empty sources equal and an empty one unequal to any
  // present one.
  EXPECT_TRUE(Equal(none, none));
  EXPECT_FALSE(Equal(InputSource("B", 7), none));
  EXPECT_FALSE(Equal(none, InputSource("B", 7)));
  EXPECT_TRUE(Equal(InputSource("B", 7), InputSource("B", 7)));
}

TEST(SignalSourceTest, PrintWritesOneLine) {
  testing::LogCapture log;
  InputSource("ABC123", 4).Print();
  TransformationSource("t1").Print();
  // Each Print logs exactly one line, with two spaces after the colon and a single space between
  // board and number.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"HAS INPUT ID:  ABC123 4", "HAS TRANSFORMATION ID:  t1"}));
}

}  // namespace
}  // namespace thraxel::resources
