#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "apis/v1/server/clients.h"
#include "resources/monitored_mutex.h"
#include "resources/scheduler.h"

namespace thraxel::apis::v1 {

// The rules that follow the desktop client through its GetServerStatus calls
// (the heartbeat; no other call counts). Time is passed in, so that tests drive
// the clock. Times are monotonic: a change of the wall clock neither ends the
// process nor hides a missing client.
class PresenceRules {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr auto kPresentWithin = std::chrono::seconds(1);
  static constexpr auto kGoneAfter = std::chrono::seconds(10);
  static constexpr auto kFirstClientWithin = std::chrono::seconds(25);

  // `headless`: the process never ends on its own (development builds always).
  explicit PresenceRules(bool headless) : headless_(headless) {}

  void Heartbeat(Clock::time_point now);

  struct Tick {
    bool present = false;  // the last heartbeat was at most 1 s ago
    bool exit = false;     // a client was seen and has been gone for more than 10 s (not headless)
  };
  // The once-a-second check.
  Tick OnTick(Clock::time_point now);

  // The check 25 s after start: true when the process must end because no
  // client ever called (not headless).
  bool NoClientYet();

 private:
  const bool headless_;
  MonitoredMutex mutex_;
  std::optional<Clock::time_point> lastHeartbeat_;
};

// Runs the presence rules: the ticker every second and the first-client check
// 25 s after Start, both on the shared scheduler. Ends the process with status 2
// when the rules say so.
class ClientPresence {
 public:
  struct Hooks {
    std::function<PresenceRules::Clock::time_point()> now;
    // Ends the process at once (default: flush the log, then _Exit).
    std::function<void(int status)> exit;
  };

  ClientPresence(ClientsListener& clients, bool headless, Hooks hooks = {});
  ~ClientPresence();
  ClientPresence(const ClientPresence&) = delete;
  ClientPresence& operator=(const ClientPresence&) = delete;

  // Starts the ticker and the first-client check.
  void Start(Scheduler& scheduler);
  // Cancels both; no Clients call runs after it returns.
  void Stop();

  // A GetServerStatus call.
  void Heartbeat();
  // What the ticker runs every second: tells the listener, then applies the
  // 10 s rule.
  void Tick();
  // What runs 25 s after Start.
  void CheckFirstClient();

 private:
  ClientsListener& clients_;
  const bool headless_;
  Hooks hooks_;
  PresenceRules rules_;
  Timer ticker_;
  Timer firstClient_;
};

}  // namespace thraxel::apis::v1
