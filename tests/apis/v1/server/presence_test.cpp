// The client presence rules with a clock the test drives.
#include "apis/v1/server/presence.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/log_capture.h"

namespace thraxel::apis::v1 {
namespace {

using namespace std::chrono_literals;
using Clock = PresenceRules::Clock;

class RecordingClients final : public ClientsListener {
 public:
  void Clients(bool present) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(present);
    changed_.notify_all();
  }
  std::vector<bool> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool WaitForCall(bool present, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !calls_.empty() && calls_.back() == present; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> calls_;
};

// A client that calls every 500 ms for `calling`, then stops; ticks every
// second from start. Returns what each tick decided.
std::vector<PresenceRules::Tick> Simulate(bool headless, Clock::duration calling, int ticks) {
  PresenceRules rules(headless);
  const Clock::time_point start{};
  std::vector<PresenceRules::Tick> decisions;
  Clock::duration beat = 100ms;
  for (int second = 1; second <= ticks; ++second) {
    const auto tick = start + std::chrono::seconds(second);
    for (; beat < calling && start + beat <= tick; beat += 500ms) rules.Heartbeat(start + beat);
    decisions.push_back(rules.OnTick(tick));
  }
  return decisions;
}

TEST(PresenceRulesTest, ClientThatStopsCallingIsAbsentThenEndsTheProcess) {
  // Heartbeats at 0.1, 0.6, ..., 4.6 s. Present at ticks 1 to 5; absent from 6 s
  // (1.4 s after the last call); the exit comes at the first tick more than 10 s
  // after the last call: 15 s.
  const auto decisions = Simulate(/*headless=*/false, 5s, 20);
  for (int second = 1; second <= 20; ++second) {
    const auto& tick = decisions[second - 1];
    EXPECT_EQ(tick.present, second <= 5) << second;
    EXPECT_EQ(tick.exit, second >= 15) << second;
  }
}

TEST(PresenceRulesTest, HeadlessNeverEndsButStillReportsPresence) {
  const auto decisions = Simulate(/*headless=*/true, 3s, 40);
  for (int second = 1; second <= 40; ++second) {
    EXPECT_EQ(decisions[second - 1].present, second <= 3) << second;
    EXPECT_FALSE(decisions[second - 1].exit) << second;
  }
}

TEST(PresenceRulesTest, BoundariesAreOneSecondInclusiveAndTenSecondsExclusive) {
  PresenceRules rules(false);
  const Clock::time_point t{};
  rules.Heartbeat(t);
  EXPECT_TRUE(rules.OnTick(t + 1s).present);
  EXPECT_FALSE(rules.OnTick(t + 1s + 1ns).present);
  EXPECT_FALSE(rules.OnTick(t + 10s).exit);
  EXPECT_TRUE(rules.OnTick(t + 10s + 1ns).exit);
  rules.Heartbeat(t + 10s + 2ns);  // a late call still counts
  EXPECT_TRUE(rules.OnTick(t + 10s + 3ns).present);
  EXPECT_FALSE(rules.OnTick(t + 10s + 3ns).exit);
}

TEST(PresenceRulesTest, NoClientYetOnlyWhenNoneEverCalledAndNotHeadless) {
  PresenceRules watched(false);
  EXPECT_FALSE(watched.OnTick(Clock::time_point{} + 100s).present);  // never seen: absent,
  EXPECT_FALSE(watched.OnTick(Clock::time_point{} + 100s).exit);     // but the 10 s rule needs a client first
  EXPECT_TRUE(watched.NoClientYet());
  watched.Heartbeat(Clock::time_point{} + 24s);
  EXPECT_FALSE(watched.NoClientYet());
  PresenceRules headless(true);
  EXPECT_FALSE(headless.NoClientYet());
}

struct FakeClock {
  std::mutex mutex;
  Clock::time_point now{};
  Clock::time_point Now() {
    std::lock_guard lock(mutex);
    return now;
  }
  void Advance(Clock::duration d) {
    std::lock_guard lock(mutex);
    now += d;
  }
};

TEST(ClientPresenceTest, TicksTellTheListenerAndEndTheProcessWithStatusTwo) {
  thraxel::testing::LogCapture log;
  RecordingClients clients;
  FakeClock clock;
  std::vector<int> exits;
  ClientPresence presence(clients, /*headless=*/false,
                          {.now = [&] { return clock.Now(); }, .exit = [&](int status) { exits.push_back(status); }});
  presence.Tick();  // before any call
  presence.Heartbeat();
  clock.Advance(1s);
  presence.Tick();
  clock.Advance(1s);
  presence.Tick();
  EXPECT_EQ(clients.Calls(), (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(exits.empty());
  presence.CheckFirstClient();  // a client came: no effect
  EXPECT_TRUE(exits.empty());

  clock.Advance(9s);  // 11 s since the call
  presence.Tick();
  EXPECT_EQ(exits, std::vector<int>{2});
  EXPECT_EQ(log.Count("Client disconnected for more than 10 seconds, exiting"), 1u);
}

TEST(ClientPresenceTest, NoClientWithinTwentyFiveSecondsEndsTheProcessUnlessHeadless) {
  RecordingClients clients;
  std::vector<int> exits;
  ClientPresence watched(clients, false, {.now = {}, .exit = [&](int status) { exits.push_back(status); }});
  watched.CheckFirstClient();
  EXPECT_EQ(exits, std::vector<int>{2});

  exits.clear();
  ClientPresence headless(clients, true, {.now = {}, .exit = [&](int status) { exits.push_back(status); }});
  headless.CheckFirstClient();
  EXPECT_TRUE(exits.empty());
}

TEST(ClientPresenceTest, TickerRunsOnTheSchedulerUntilStopped) {
  RecordingClients clients;
  FakeClock clock;  // stands still: the heartbeat stays fresh whenever the ticker runs
  ClientPresence presence(clients, true, {.now = [&] { return clock.Now(); }, .exit = {}});
  presence.Start(Scheduler::Shared());
  presence.Heartbeat();
  ASSERT_TRUE(clients.WaitForCall(true, 30s));  // generous: a loaded machine
  presence.Stop();
  const std::size_t calls = clients.Calls().size();
  presence.Tick();  // only the explicit call below counts from here
  EXPECT_EQ(clients.Calls().size(), calls + 1);
}

}  // namespace
}  // namespace thraxel::apis::v1
