/*
 * Tracks when the client last sent a heartbeat and acts on it. PresenceRules keeps that time under
 * a mutex and judges it against a clock value passed in. ClientPresence reads the time from
 * hooks_.now and runs Tick every second on the scheduler. Unless headless, it also runs
 * CheckFirstClient once, 25 s after Start. Either one can end the process through hooks_.exit with
 * status 2.
 */
#include "apis/v1/server/presence.h"

#include <cstdio>
#include <cstdlib>

#include "resources/log.h"

namespace thraxel::apis::v1 {

void PresenceRules::Heartbeat(Clock::time_point now) {
  MonitoredLock lock(mutex_);
  lastHeartbeat_ = now;
}

PresenceRules::Tick PresenceRules::OnTick(Clock::time_point now) {
  MonitoredLock lock(mutex_);
  Tick tick;
  if (!lastHeartbeat_) return tick;  // never seen: absent, and the 25 s rule applies instead
  const auto elapsed = now - *lastHeartbeat_;
  // Example: with a heartbeat at 0 s, a tick at 1 s is present. At 10 s it is absent but does not
  // exit yet. At 10.5 s it exits unless headless, because the exit needs more than 10 s.
  tick.present = elapsed <= kPresentWithin;
  tick.exit = !headless_ && elapsed > kGoneAfter;
  return tick;
}

bool PresenceRules::NoClientYet() {
  MonitoredLock lock(mutex_);
  return !headless_ && !lastHeartbeat_;
}

namespace {

// _Exit runs no atexit handlers and flushes no stdio streams, so the log and stderr are flushed
// first or their last lines would be lost.
void ExitNow(int status) {
  log::Logger()->flush();
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

ClientPresence::ClientPresence(ClientsListener& clients, bool headless, Hooks hooks)
    : clients_(clients), headless_(headless), hooks_(std::move(hooks)), rules_(headless) {
  // Empty hooks fall back to the steady clock and to ExitNow, so only tests need to set them.
  if (!hooks_.now) hooks_.now = [] { return PresenceRules::Clock::now(); };
  if (!hooks_.exit) hooks_.exit = ExitNow;
}

// Stopping here cancels both timers, whose callbacks capture `this`, before the members go away.
ClientPresence::~ClientPresence() { Stop(); }

void ClientPresence::Start(Scheduler& scheduler) {
  ticker_ = scheduler.Every(std::chrono::seconds(1), [this] { Tick(); });
  // The first-client check is not scheduled when headless; NoClientYet would answer false then
  // anyway.
  if (!headless_) firstClient_ = scheduler.After(PresenceRules::kFirstClientWithin, [this] { CheckFirstClient(); });
}

void ClientPresence::Stop() {
  ticker_.Cancel();
  firstClient_.Cancel();
}

void ClientPresence::Heartbeat() { rules_.Heartbeat(hooks_.now()); }

void ClientPresence::Tick() {
  const PresenceRules::Tick tick = rules_.OnTick(hooks_.now());
  // The listener is told on every tick, absence included, and before any exit.
  clients_.Clients(tick.present);
  if (tick.exit) {
    LOG("Client disconnected for more than 10 seconds, exiting");
    hooks_.exit(2);
  }
}

void ClientPresence::CheckFirstClient() {
  if (!rules_.NoClientYet()) return;
  std::fputs(
      "A client connection is expected within 25 seconds of the core starting, as normally the client is launching "
      "the core.\n",
      stderr);
  hooks_.exit(2);
}

}  // namespace thraxel::apis::v1
