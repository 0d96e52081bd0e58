/*
 * Tests StateImpl's flags and the DrivenAwayFromCutoff rule. Each StateImpl is built with a
 * callback that these tests count as wakes. A setter wakes and marks the state changed only when
 * the value really differs, except SetCutoff, which does so on every call. TakeChanged returns the
 * pending change once and then clears it, so several changes before one take collapse into a
 * single true. SetCutoffIfNone, StartTaring and ExpireActionSequence apply only under a condition,
 * which the tests check both ways.
 */
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "managers/core/state/activation.h"
#include "managers/core/state/state_impl.h"
#include "support/log_capture.h"

namespace thraxel::core {
namespace {

using namespace std::chrono_literals;

// wakes_ is atomic because the callback may run on whichever thread calls a setter.
class StateTest : public ::testing::Test {
 protected:
  std::atomic<int> wakes_{0};
  // Declared after wakes_, so the counter exists before the callback capturing this can be called.
  StateImpl state_{[this] { ++wakes_; }};
};

// change sets a new value, same repeats it, and applied reads the value back through the getter.
struct SetterCase {
  std::string name;
  std::function<void(StateImpl&)> change;
  std::function<void(StateImpl&)> same;
  std::function<bool(const StateImpl&)> applied;
};

TEST_F(StateTest, SettersReportOnlyRealChanges) {
  // A fixed, nonzero time point, distinct from the default sequence end.
  const resources::TimePoint t = resources::TimePoint(1700000000s);
  const SetterCase cases[] = {
      {"debug", [](StateImpl& s) { s.SetDebug(true); }, [](StateImpl& s) { s.SetDebug(true); },
       [](const StateImpl& s) { return s.Debug(); }},
      {"developer", [](StateImpl& s) { s.SetDeveloper(true); }, [](StateImpl& s) { s.SetDeveloper(true); },
       [](const StateImpl& s) { return s.Developer(); }},
      {"taring", [](StateImpl& s) { s.SetSensorsTaring(true); }, [](StateImpl& s) { s.SetSensorsTaring(true); },
       [](const StateImpl& s) { return s.SensorsTaring(); }},
      {"cutoffs disabled", [](StateImpl& s) { s.SetCutoffsDisabled(true); },
       [](StateImpl& s) { s.SetCutoffsDisabled(true); }, [](const StateImpl& s) { return s.CutoffsDisabled(); }},
      {"sequence end", [t](StateImpl& s) { s.SetActionSequenceRunningUntil(t); },
       [t](StateImpl& s) { s.SetActionSequenceRunningUntil(t); },
       [t](const StateImpl& s) { return s.ActionSequenceRunningUntil() == t; }},
  };
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per row keeps one row's flag from carrying into the next; wakes_ is reset to
    // match.
    StateImpl state([this] { ++wakes_; });
    wakes_ = 0;
    EXPECT_FALSE(c.applied(state));
    c.change(state);
    EXPECT_TRUE(c.applied(state));
    EXPECT_EQ(wakes_, 1);
    EXPECT_TRUE(state.TakeChanged());
    // The first take clears the mark, so a second take without changes is false.
    EXPECT_FALSE(state.TakeChanged());
    // Repeating the same value must neither wake nor mark a change.
    c.same(state);
    EXPECT_EQ(wakes_, 1);
    EXPECT_FALSE(state.TakeChanged());
  }
}

// Even an identical null cutoff wakes, logs and marks a change on every call.
TEST_F(StateTest, SetCutoffAlwaysReportsAndLogs) {
  testing::LogCapture log;
  state_.SetCutoff(nullptr);
  state_.SetCutoff(nullptr);
  EXPECT_EQ(wakes_, 2);
  EXPECT_EQ(log.Count("Setting cutoff"), 2u);
  EXPECT_TRUE(state_.TakeChanged());
  EXPECT_EQ(state_.Cutoff(), nullptr);
}

// Three changes before a take produce one true and then false.
TEST_F(StateTest, SeveralChangesAreTakenAsOne) {
  state_.SetDebug(true);
  state_.SetDeveloper(true);
  state_.SetCutoff(nullptr);
  EXPECT_TRUE(state_.TakeChanged());
  EXPECT_FALSE(state_.TakeChanged());
}

// Only an empty cutoff is filled. The refused second call neither replaces the first nor wakes.
TEST_F(StateTest, OnlyTheFirstCutoffIsKept) {
  auto first = std::make_shared<const CutoffCondition>(CutoffSource::Manual, std::nullopt);
  auto second = std::make_shared<const CutoffCondition>(CutoffSource::NoClient, std::nullopt);
  EXPECT_TRUE(state_.SetCutoffIfNone(first));
  EXPECT_FALSE(state_.SetCutoffIfNone(second));
  EXPECT_EQ(state_.Cutoff(), first);
  EXPECT_EQ(wakes_, 1);
}

// Taring starts only while not already taring; clearing the flag allows it again.
TEST_F(StateTest, TaringStartsOnce) {
  EXPECT_TRUE(state_.StartTaring());
  EXPECT_FALSE(state_.StartTaring());
  state_.SetSensorsTaring(false);
  EXPECT_TRUE(state_.StartTaring());
}

// The end is cleared only when the given time is strictly after it, and clearing resets it to
// kZeroTimePoint. The two wakes are the set and the expiry; the first call, with no end set, wakes
// nothing.
TEST_F(StateTest, SequenceEndExpiresOnlyOnceInThePast) {
  const resources::TimePoint end = resources::TimePoint(1700000000s);
  state_.ExpireActionSequence(end + 1s);  // none set: nothing to do
  EXPECT_EQ(wakes_, 0);
  state_.SetActionSequenceRunningUntil(end);
  state_.ExpireActionSequence(end);  // not before: still running
  EXPECT_EQ(state_.ActionSequenceRunningUntil(), end);
  state_.ExpireActionSequence(end + 1ns);
  EXPECT_EQ(state_.ActionSequenceRunningUntil(), resources::kZeroTimePoint);
  EXPECT_EQ(wakes_, 2);
}

// Activated requires both target and cutoff, an active target, and a value that differs from the
// cutoff's. NaN compares unequal, so a NaN on either side counts as away from the cutoff.
TEST(ActivationTest, Rules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto target = [](bool active, float value) {
    return protocol::NewOutputTarget(protocol::OutputID(1), active, value, 0);
  };
  struct Case {
    std::string name;
    protocol::OutputTargetPtr target;
    protocol::OutputTargetPtr cutoff;
    bool activated;
  };
  const Case cases[] = {
      {"active away from cutoff", target(true, 1500), target(true, 1000), true},
      {"active at the cutoff value", target(true, 1000), target(false, 1000), false},
      {"inactive", target(false, 1500), target(true, 1000), false},
      {"no target yet", nullptr, target(true, 1000), false},
      {"no cutoff yet", target(true, 1500), nullptr, false},
      {"NaN target", target(true, nan), target(true, 1000), true},
      {"NaN cutoff", target(true, 1000), target(true, nan), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DrivenAwayFromCutoff(c.target, c.cutoff), c.activated);
  }
}

}  // namespace
}  // namespace thraxel::core
