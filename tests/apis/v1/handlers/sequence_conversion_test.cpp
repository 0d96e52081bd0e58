// Timed actions from the API: targets in order, times from timestamps (no time
// and out-of-range times never become a wrong real time), the first error.
#include <gtest/gtest.h>

#include <limits>

#include "apis/v1/converters/sequences.h"
#include "resources/time_point.h"

namespace thraxel::apis::v1 {
namespace {

namespace pb = ::zelkorrobotics::thraxel::v1;

// Builds an action with no targets. With nullopt the action_time message is left unset, which is
// the "absent" case.
pb::TimedAction Action(std::optional<std::pair<int64_t, int32_t>> time) {
  pb::TimedAction action;
  if (time) {
    action.mutable_action_time()->set_seconds(time->first);
    action.mutable_action_time()->set_nanos(time->second);
  }
  return action;
}

// Appends one output target action. Names of the form "/boards/<board>/outputs/<n>" are split by
// the converter into a board and an output number.
void AddTarget(pb::TimedAction& action, const std::string& output, bool active, float value, float rate) {
  auto* entry = action.add_output_target_actions();
  entry->set_output_name(output);
  entry->mutable_output_target()->set_active(active);
  entry->mutable_output_target()->set_target_value(value);
  entry->mutable_output_target()->set_rate_limit_per_second(rate);
}

// One action becomes one timed action that keeps the targets in the request's order, each with its
// own values.
TEST(SequenceConversionTest, ActionKeepsTargetsInOrderWithTheirTime) {
  pb::TimedAction action = Action(std::make_pair(int64_t{1800000000}, 250000000));
  AddTarget(action, "/boards/COM3/outputs/2", true, 1500, 100);
  AddTarget(action, "/boards/simulated_1/outputs/1", false, 0, 0);
  action.set_take_sample(true);
  action.set_trigger_cutoff(true);  // not read

  auto converted = PbTimedActionToTimedAction(action);
  ASSERT_TRUE(converted.ok()) << converted.Message();
  EXPECT_EQ(converted->time, resources::FromUnixTime(1800000000, 250000000));
  EXPECT_TRUE(converted->takeSample);
  ASSERT_EQ(converted->targets.size(), 2U);
  // "/boards/COM3/outputs/2" is split into board "COM3" and output 2.
  EXPECT_EQ(converted->targets[0].output, (core::OutputID{"COM3", protocol::OutputID{2}}));
  EXPECT_TRUE(converted->targets[0].active);
  EXPECT_FLOAT_EQ(converted->targets[0].value, 1500);
  EXPECT_FLOAT_EQ(converted->targets[0].rateLimit, 100);
  EXPECT_EQ(converted->targets[1].output, (core::OutputID{"simulated_1", protocol::OutputID{1}}));
  EXPECT_FALSE(converted->targets[1].active);
}

TEST(SequenceConversionTest, Times) {
  // kMax seconds cannot be held as nanoseconds, which is why the far cases test clamping.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    const char* what;
    std::optional<std::pair<int64_t, int32_t>> time;
    resources::TimePoint expected;
  } cases[] = {
      // The manager refuses the zero time point with its own message.
      {"absent", std::nullopt, resources::kZeroTimePoint},
      {"the API's zero time", std::make_pair(resources::kZeroTimeUnixSeconds, 0), resources::kZeroTimePoint},
      {"the Unix epoch", std::make_pair(int64_t{0}, 0), resources::FromUnixTime(0, 0)},
      // Clamped, never wrapped into a time that looks valid.
      {"far future", std::make_pair(kMax, 999999999), resources::TimePoint::max()},
      {"far past", std::make_pair(-kMax, 0), resources::kZeroTimePoint},
  };
  // Every case converts without error. An unusable time comes back as the zero time point or the
  // maximum, never as an error here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto converted = PbTimedActionToTimedAction(Action(c.time));
    ASSERT_TRUE(converted.ok()) << converted.Message();
    EXPECT_EQ(converted->time, c.expected);
  }
}

// Converting a sequence converts each action in order and returns the first error met.
TEST(SequenceConversionTest, SequenceStopsAtTheFirstError) {
  google::protobuf::RepeatedPtrField<pb::TimedAction> sequence;
  for (int i = 0; i < 3; ++i) {
    *sequence.Add() = Action(std::make_pair(int64_t{1800000000} + i, 0));
    AddTarget(sequence[i], "/boards/COM3/outputs/1", true, 1200, 0);
  }
  auto ok = PbSequenceToSequence(sequence);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 3U);
  EXPECT_EQ((*ok)[2].time, resources::FromUnixTime(1800000002, 0));

  const struct {
    const char* what;
    std::function<void(pb::TimedAction&)> spoil;
    std::string message;
  } cases[] = {
      {"target without values", [](pb::TimedAction& a) { a.mutable_output_target_actions(0)->clear_output_target(); },
       "missing output target in output target action"},
      {"input name",
       [](pb::TimedAction& a) { a.mutable_output_target_actions(0)->set_output_name("/boards/a/inputs/1"); },
       "output name of incorrect format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case spoils its own copy, so the valid sequence stays reusable.
    auto spoilt = sequence;
    c.spoil(spoilt[1]);
    // Action 2 is broken as well, with a different error. Getting action 1's message proves the
    // conversion stopped there.
    spoilt[2].mutable_output_target_actions(0)->set_output_name("never read");
    auto converted = PbSequenceToSequence(spoilt);
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.Message(), c.message);
  }
}

}  // namespace
}  // namespace thraxel::apis::v1
