/*
 * Tests ValidateOutput, which checks an output's target, its cutoff and its user range against the
 * protocol definition and returns a Status. When several checks fail, the message is that of the
 * last one to fail. The order is the user range checks, then the target's rate limit and bounds,
 * then the cutoff's rate limit and bounds. A missing target, cutoff or definition is refused
 * before any of these. A failure logs the inputs and the error on four lines.
 */
#include "managers/core/io/output_validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace thraxel::core {
namespace {

using protocol::OutputProtocolType;

// NaN fails every comparison: a NaN target fails both bound checks, and the min check, coming
// last, gives the message.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const char* const kAboveMax = "user max value cannot be above system max";

// One row holds the user range, the target's activity, value and rate limit, the cutoff's value
// and rate limit, and the expected message.
struct Case {
  std::string name;
  float userMin, userMax;
  bool active;
  float value, rateLimit;
  float cutoffValue, cutoffRateLimit;
  std::string message;  // empty: accepted
};

// The protocol's range is 800 to 2200; targets and cutoffs go to output 1.
TEST(OutputValidationTest, ChecksRunInOrderAndTheLastFailureWins) {
  const auto pwm = protocol::NewOutputProtocolDefinition(OutputProtocolType::StandardPwm50Hz, 800, 2200, 1, 1000);
  // An inactive target skips its bound checks but not the user range checks: the third row passes
  // with 5000, while the user range rows fail with inactive targets. Rate limits of zero are
  // accepted, so "positive" here means not negative.
  const std::vector<Case> cases = {
      {"all inside", 1000, 2000, true, 1500, 0, 1000, 0, ""},
      {"values on the bounds", 800, 2200, true, 2200, 0, 800, 0, ""},
      {"inactive target outside the range", 1000, 2000, false, 5000, 0, 1000, 0, ""},
      {"rate limits of 0 and above", 1000, 2000, true, 1500, 0, 1000, 12.5f, ""},
      {"user min under the protocol", 700, 2000, false, 1000, 0, 1000, 0, "user min value cannot be under system min"},
      {"user max above the protocol", 1000, 2300, false, 1000, 0, 1000, 0, kAboveMax},
      {"empty user range", 1500, 1500, false, 1500, 0, 1500, 0, "user min value cannot be equal to or above user max"},
      {"negative target rate limit", 1000, 2000, true, 1500, -1, 1000, 0, "target rate limit must be positive"},
      {"target above", 1000, 2000, true, 2001, 0, 1000, 0, "target value must be less then or equal to user max"},
      {"target below", 1000, 2000, true, 999, 0, 1000, 0, "target value must be greater or equal to user min"},
      {"negative cutoff rate limit", 1000, 2000, false, 1000, 0, 1000, -1, "cutoff rate limit must be positive"},
      {"cutoff above", 1000, 2000, false, 1000, 0, 2001, 0, "cutoff value must be less then or equal to user max"},
      {"cutoff below", 1000, 2000, false, 1000, 0, 900, 0, "cutoff value must be greater or equal to user min"},
      {"target above and cutoff below", 1000, 2000, true, 2500, 0, 900, 0,
       "cutoff value must be greater or equal to user min"},
      {"user max above and target below", 1000, 2300, true, 900, 0, 1000, 0,
       "target value must be greater or equal to user min"},
      {"NaN target", 1000, 2000, true, kNaN, 0, 1000, 0, "target value must be greater or equal to user min"},
      {"NaN cutoff", 1000, 2000, false, 1000, 0, kNaN, 0, "cutoff value must be greater or equal to user min"},
      {"NaN user max", 1000, kNaN, false, 1000, 0, 1000, 0, "cutoff value must be less then or equal to user max"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cutoff is built active in every row, so its value is checked each time.
    Status s = ValidateOutput(protocol::NewOutputTarget(protocol::OutputID(1), c.active, c.value, c.rateLimit),
                              protocol::NewOutputTarget(protocol::OutputID(1), true, c.cutoffValue, c.cutoffRateLimit),
                              c.userMin, c.userMax, pwm, OutputProtocolType::StandardPwm50Hz);
    // In the NaN user max row, the cutoff's check against user max fails because 1000 <= NaN is
    // false, and being last it sets the message.
    EXPECT_EQ(s.Message(), c.message);
  }
}

// Null target, null cutoff and null definition each get their own message; the third call passes
// Oneshot42 with no definition.
TEST(OutputValidationTest, MissingPiecesAreRefusedFirst) {
  const auto pwm = protocol::NewOutputProtocolDefinition(OutputProtocolType::StandardPwm50Hz, 800, 2200, 1, 1000);
  const auto target = protocol::NewOutputTarget(protocol::OutputID(1), false, 1000, 0);
  EXPECT_EQ(ValidateOutput(nullptr, target, 1000, 2000, pwm, OutputProtocolType::StandardPwm50Hz).Message(),
            "target must not be nil");
  EXPECT_EQ(ValidateOutput(target, nullptr, 1000, 2000, pwm, OutputProtocolType::StandardPwm50Hz).Message(),
            "cutoff must not be nil");
  EXPECT_EQ(ValidateOutput(target, target, 1000, 2000, nullptr, OutputProtocolType::Oneshot42).Message(),
            "hardware protocol implementation must assign a default output protocol for each output upon handshaking");
}

TEST(OutputValidationTest, AFailureLogsTheValuesTheDefinitionTheProtocolAndTheError) {
  thraxel::testing::LogCapture log;
  const auto pwm = protocol::NewOutputProtocolDefinition(OutputProtocolType::StandardPwm50Hz, 800, 2200, 1, 1000);
  // Target and cutoff are the same active object at 2500, above the user max of 2000; both fail,
  // and the cutoff's failure, being later, is the error logged last.
  const auto target = protocol::NewOutputTarget(protocol::OutputID(1), true, 2500, 0);
  ASSERT_FALSE(ValidateOutput(target, target, 1000, 2000, pwm, OutputProtocolType::StandardPwm50Hz).ok());
  const auto lines = log.Lines();
  // Exactly four lines: user range, definition range, protocol and the error.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("user min: 1000, user max: 2000"), std::string::npos);
  EXPECT_NE(lines[1].find("min: 800, max: 2200"), std::string::npos);
  EXPECT_EQ(lines[2], "protocol: 1");
  EXPECT_EQ(lines[3], "cutoff value must be less then or equal to user max");
}

}  // namespace
}  // namespace thraxel::core
