#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "resources/duration_format.h"
#include "resources/log.h"
#include "services/hardware/protocol/gen2/command_bodies.h"
#include "services/hardware/protocol/gen2/gen2_protocol_impl.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "services/hardware/protocol/gen2/sensor_samples.h"

namespace thraxel::gen2 {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Stop commands sent before a stream that keeps going counts as unstoppable.
constexpr int kStopCommandBudget = 3;
constexpr int kHeartbeatAttempts = 3;
// How often the sample task looks for a new handler while the port is closed.
constexpr auto kIdleRecheck = 100ms;

// "2024-05-06 07:08:09.123456 UTC".
std::string formatTime(resources::TimePoint t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - seconds).count();
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:06d} UTC", seconds, micros);
}

// What woke the run loop.
struct loopEvent {
  enum class Kind { kClosed, kHandlerClosed, kError, kSafetySwitch, kFaults };
  Kind kind = Kind::kClosed;
  std::optional<Error> error;
  bool safetySwitch = false;
  std::vector<int> faults;

  static loopEvent of(Kind kind) {
    loopEvent e;
    e.kind = kind;
    return e;
  }
};

}  // namespace

// ---------------------------------------------------------------- run loop

void gen2Protocol::run(std::shared_ptr<connectionState> state) {
  if (auto h = currentHandler()) h->sendMSG(msgGetSystemFaults);

  std::vector<protocol::OutputID> outputIds;
  {
    MonitoredLock guard(mutex_);
    for (const auto& def : hsOutputs_) outputIds.push_back(def->ID());
  }

  // The sample task lives as long as the loop.
  std::jthread samples([this, state] { takeSamples(state); });

  Steady::time_point nextBeat = Steady::now() + options_.heartbeatPeriod;
  Steady::time_point nextSequence = Steady::now() + options_.sequencePeriod;
  // The opening of the port whose error the loop has reported. The error that
  // ends a handler (a lost port) is reported once, also when it was offered
  // while nobody listened (during a heartbeat) or another wait took it.
  std::shared_ptr<Handler> reportedFor;
  auto report = [&](const std::shared_ptr<Handler>& from, const std::string& text) {
    reportedFor = from;
    sendError(text);
  };
  while (!state->fired()) {
    const Steady::time_point deadline = std::min(nextBeat, nextSequence);
    std::shared_ptr<Handler> h = currentHandler();
    std::optional<loopEvent> event;
    if (h && !h->Closed()) {
      Mailboxes& boxes = h->Boxes();
      event = boxes.set.Await(
          deadline,
          [&](const MailboxSet::Held& held) -> std::optional<loopEvent> {
            using Kind = loopEvent::Kind;
            // An error first: a handler reports a lost port just before it
            // closes.
            if (auto e = boxes.errors.Take(held)) {
              auto seen = loopEvent::of(Kind::kError);
              seen.error = std::move(*e);
              return seen;
            }
            if (state->fired()) return loopEvent::of(Kind::kClosed);
            if (boxes.set.Closed(held)) return loopEvent::of(Kind::kHandlerClosed);
            if (auto s = boxes.receivedSafetySwitchEvent.Take(held)) {
              auto seen = loopEvent::of(Kind::kSafetySwitch);
              seen.safetySwitch = *s;
              return seen;
            }
            if (auto f = boxes.faults.Take(held)) {
              auto seen = loopEvent::of(Kind::kFaults);
              seen.faults = std::move(*f);
              return seen;
            }
            return std::nullopt;
          },
          MailboxSet::kListenForErrors);
    } else {
      // The port is closed (or being reopened): only the ticks and Close matter.
      state->waitUntil(deadline);
    }
    if (event) {
      switch (event->kind) {
        case loopEvent::Kind::kClosed:
          continue;
        case loopEvent::Kind::kHandlerClosed:
          if (auto failure = h->Failure(); failure && reportedFor != h) report(h, path_ + ": " + failure->Message());
          state->waitUntil(deadline);
          break;
        case loopEvent::Kind::kError:
          report(h, path_ + ": " + event->error->Message());
          break;
        case loopEvent::Kind::kSafetySwitch: {
          {
            MonitoredLock guard(mutex_);
            limitSwitchState_ = event->safetySwitch;
          }
          observer_->Updated();
          break;
        }
        case loopEvent::Kind::kFaults: {
          {
            MonitoredLock guard(mutex_);
            faults_ = std::move(event->faults);
          }
          observer_->Updated();
          break;
        }
      }
    }
    if (state->fired()) break;

    const Steady::time_point now = Steady::now();
    if (now >= nextBeat) {
      nextBeat = now + options_.heartbeatPeriod;
      bool beating = false;
      {
        MonitoredLock guard(mutex_);
        beating = heartBeat_;
      }
      if (beating && h) {
        std::optional<Error> handlerError;
        if (Status st = beat(*h, &handlerError); !st) {
          if (handlerError) {
            if (reportedFor != h) report(h, path_ + ": " + handlerError->Message());
          } else {
            report(h, path_ + ": error with heartbeat: " + st.Message());
          }
        }
      }
    }
    if (now >= nextSequence) {
      nextSequence = now + options_.sequencePeriod;
      if (h) scheduleSequences(*h, outputIds);
    }
  }
  // `samples` is joined here: it ends with the connection.
}

void gen2Protocol::sendError(const std::string& text) {
  std::shared_ptr<connectionState> state;
  {
    MonitoredLock guard(mutex_);
    heartBeat_ = false;
    state = closed_;
  }
  if (state->fired()) return;
  if (!errors_->TrySend(Error(text))) LOG("No error listener. Cannot send error: {}", text);
}

// ---------------------------------------------------------------- samples

void gen2Protocol::takeSamples(std::shared_ptr<connectionState> state) {
  while (!state->fired()) {
    std::shared_ptr<Handler> h = currentHandler();
    if (!h || h->Closed()) {
      state->waitFor(kIdleRecheck);
      continue;
    }
    Mailboxes& boxes = h->Boxes();
    bool handlerClosed = false;
    auto groups = boxes.set.Await(
        Steady::now() + 1s, [&](const MailboxSet::Held& held) -> std::optional<std::vector<decoder::SensorDataGroup>> {
          if (state->fired()) return std::vector<decoder::SensorDataGroup>{};
          if (boxes.set.Closed(held)) {
            handlerClosed = true;
            return std::vector<decoder::SensorDataGroup>{};
          }
          return boxes.receivedSensorData.Take(held);
        });
    if (handlerClosed) {
      state->waitFor(kIdleRecheck);
      continue;
    }
    if (groups && !groups->empty()) processSensorData(*groups);
  }
}

void gen2Protocol::processSensorData(const std::vector<decoder::SensorDataGroup>& groups) {
  std::vector<uint64_t> outOfRange;
  {
    MonitoredLock guard(mutex_);
    std::optional<resources::TimePoint> latest;
    for (const auto& group : groups) {
      const std::optional<resources::TimePoint> time = boardTime(group.Timestamp);
      if (!time) {
        outOfRange.push_back(group.Timestamp);
        continue;
      }
      for (const auto& value : group.Values) {
        auto it = inputListeners_.find(protocol::InputID(value.SensorID));
        if (it != inputListeners_.end()) it->second->Write(*time, true, value.Value);
      }
      if (!latest || *time > *latest) latest = *time;
    }
    if (latest) {
      hwTimestamp_ = *latest;
      hwTimestampLastUpdated_ = wallClockNow();
    }
  }
  for (uint64_t ts : outOfRange) {
    LOG("{}: Timestamp exceeds supported range: {} us; dropping the values measured at it", path_, ts);
  }
}

// ---------------------------------------------------------------- heartbeat and streaming

Status gen2Protocol::beat(Handler& h, std::optional<Error>* handlerError) {
  enum class seen { kAck, kError, kClosed };
  Mailboxes& boxes = h.Boxes();
  for (int attempt = 0; attempt < kHeartbeatAttempts; ++attempt) {
    h.sendMSG(msgAppCmdHeartbeat);
    // The handler's errors are taken here too: a port lost during a heartbeat
    // must not be offered to nobody.
    std::optional<Error> error;
    auto what = boxes.set.Await(
        Steady::now() + h.Options().ackTimeout,
        [&](const MailboxSet::Held& held) -> std::optional<seen> {
          if (boxes.ackHeartbeat.Take(held)) return seen::kAck;
          if ((error = boxes.errors.Take(held))) return seen::kError;
          if (boxes.set.Closed(held)) return seen::kClosed;
          return std::nullopt;
        },
        MailboxSet::kListenForErrors);
    if (what == seen::kAck) return OkStatus();
    if (what == seen::kClosed) error = h.Failure();
    if (error) {
      if (handlerError != nullptr) *handlerError = error;
      return *error;
    }
    if (what == seen::kClosed) break;  // no answer can come any more
    LOG("No heartbeat ACK, retrying...");
  }
  return Error("no heartbeat ACK after several retries");
}

Status gen2Protocol::startStreaming(const std::shared_ptr<connectionState>& state) {
  std::shared_ptr<Handler> h = currentHandler();
  if (!h) return Error("no connection to the board");
  if (Status st = beat(*h, nullptr); !st) {
    LOG("{}: err starting heartbeat: {}", path_, st.Message());
    return st;
  }
  {
    MonitoredLock guard(mutex_);
    heartBeat_ = true;
  }
  if (state->waitFor(options_.streamStartDelay)) return Error("connection closed before streaming started");

  MonitoredLock guard(mutex_);
  h->sendMSG(msgAppCmdDsStart);
  if (Status st = h->waitAPPOK(); !st) {
    LOG("{}: {}", path_, st.Message());
    return Error("no confirmation from hardware that data streaming started");
  }
  dataStreaming_ = true;
  return OkStatus();
}

Status gen2Protocol::stopStreaming(Handler& h, const connectionState* state) {
  enum class seen { kClosed, kData, kSyncFailure };
  Mailboxes& boxes = h.Boxes();
  int stopsSent = 0;
  bool unstoppable = false;
  for (;;) {
    auto what = boxes.set.Await(Steady::now() + options_.streamSilence,
                                [&](const MailboxSet::Held& held) -> std::optional<seen> {
                                  if (state != nullptr && state->fired()) return seen::kClosed;
                                  if (boxes.receivedSensorData.Take(held)) return seen::kData;
                                  if (boxes.syncFailed.Take(held)) return seen::kSyncFailure;
                                  return std::nullopt;
                                });
    if (!what) break;  // a whole silence: the stream has stopped
    if (*what == seen::kClosed) return Error("connection closed while stopping data streaming");
    if (*what == seen::kSyncFailure) continue;
    if (stopsSent == kStopCommandBudget) {
      unstoppable = true;
      break;
    }
    h.sendMSG(msgAppCmdDsStop);
    ++stopsSent;
    if (Status st = h.waitAPPOK(); !st) {
      LOG("{}: {}", path_, st.Message());
    } else {
      // Everything received before the board confirmed was sent before it
      // stopped: only data after the confirmation shows a stream still going.
      while (boxes.receivedSensorData.TryTake()) {
      }
    }
  }
  if (unstoppable) {
    LOG("{}: could not stop data streaming after multiple tries (Ack never received and data keeps streaming)", path_);
    return Error("unable to stop data streaming");
  }
  MonitoredLock guard(mutex_);
  dataStreaming_ = false;
  heartBeat_ = false;
  return OkStatus();
}

// ---------------------------------------------------------------- timed targets

void gen2Protocol::scheduleSequences(Handler& h, const std::vector<protocol::OutputID>& outputIds) {
  for (protocol::OutputID oid : outputIds) {
    std::vector<protocol::TimedOutputTargetPtr> played;
    uploadPlan plan;
    std::chrono::nanoseconds comp{};
    resources::TimePoint estimated{};
    {
      MonitoredLock guard(mutex_);
      auto out = outputs_.find(oid);
      if (out == outputs_.end()) continue;
      const resources::TimePoint now = wallClockNow();
      if (auto local = sequenceLocal_.find(oid); local != sequenceLocal_.end()) {
        played = takeDue(local->second, now);
        for (const auto& entry : played) out->second->setOutputTarget(entry->Target());
      }
      comp = now - hwTimestampLastUpdated_;
      estimated = hwTimestamp_ + comp;
      auto pending = sequence_.find(oid);
      if (pending != sequence_.end() && !pending->second.empty()) {
        plan = planUpload(std::move(pending->second), estimated);
        pending->second = std::move(plan.pending);
      }
    }
    for (const auto& entry : played) {
      LOG("Setting output target");
      LOG("{}", entry->Target()->Value());
    }
    for (const auto& entry : plan.expired) {
      LOG("Sequence skipped because expired: output {} value {} at {}", oid, entry->Target()->Value(),
          formatTime(entry->Timestamp()));
    }
    if (plan.upload.empty()) continue;
    LOG("HW time compensation: {}", FormatDuration(comp));
    LOG("{} sending {} sequences to output {} with hardware time {}:", path_, plan.upload.size(), oid,
        formatTime(estimated));
    h.sendMSG(msgAppCmdSetOutputSeq, EncodeSetOutputSequence(oid, plan.upload));
    if (Status st = h.waitAPPOK(); !st) {
      LOG("{}", st.Message());
      sendError(path_ + ": " + st.Message());
    }
  }
}

}  // namespace thraxel::gen2
