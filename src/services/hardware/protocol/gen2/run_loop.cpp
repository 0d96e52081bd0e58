/*
 * Runs a live gen2 connection. Run is the control loop, and it starts TakeSamples on a second
 * thread that lives as long as the loop. Both threads fetch the current Handler on each pass and
 * wait on its MailboxSet. The control loop reacts to errors, to the handler closing and to
 * safety-switch and fault reports, and on two timers it sends heartbeats and plays or uploads
 * timed output targets. The sample thread hands sensor values to the input listeners and tracks
 * the latest board time. Shared state is read and written under mutex_, and a fired
 * ConnectionState ends both loops.
 */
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
// Heartbeat sends per Beat call; a send that gets no answer within ackTimeout is retried, but one
// that finds the handler closed is not.
constexpr int kHeartbeatAttempts = 3;
// How often the sample task looks for a new handler while the port is closed.
constexpr auto kIdleRecheck = 100ms;

// "2024-05-06 07:08:09.123456 UTC".
std::string FormatTime(resources::TimePoint t) {
  // Example: 07:08:09.123456 floors to 07:08:09 and leaves 123456 microseconds, printed
  // zero-padded to six digits.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - seconds).count();
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:06d} UTC", seconds, micros);
}

// What woke the run loop.
struct LoopEvent {
  // kClosed means the ConnectionState fired; kHandlerClosed means only the current port's handler
  // closed, which the loop survives.
  enum class Kind { kClosed, kHandlerClosed, kError, kSafetySwitch, kFaults };
  Kind kind = Kind::kClosed;
  std::optional<Error> error;
  bool safetySwitch = false;
  std::vector<int> faults;

  static LoopEvent Of(Kind kind) {
    LoopEvent e;
    e.kind = kind;
    return e;
  }
};

}  // namespace

// ---------------------------------------------------------------- run loop

void Gen2Protocol::Run(std::shared_ptr<ConnectionState> state) {
  // The answer to the fault query is not awaited here; it arrives in the faults mailbox and the
  // loop below handles it.
  if (auto h = CurrentHandler()) h->SendMsg(msgGetSystemFaults);

  std::vector<protocol::OutputID> outputIds;
  {
    MonitoredLock guard(mutex_);
    // The output IDs are read once from the handshake definitions and reused on every sequence
    // pass.
    for (const auto& def : hsOutputs_) outputIds.push_back(def->ID());
  }

  // The sample task lives as long as the loop.
  std::jthread samples([this, state] { TakeSamples(state); });

  // The two timers are independent; each pass waits until the earlier of them.
  Steady::time_point nextBeat = Steady::now() + options_.heartbeatPeriod;
  Steady::time_point nextSequence = Steady::now() + options_.sequencePeriod;
  // The opening of the port whose error the loop has reported. The error that
  // ends a handler (a lost port) is reported once, also when it was offered
  // while nobody listened (during a heartbeat) or another wait took it.
  std::shared_ptr<Handler> reportedFor;
  auto report = [&](const std::shared_ptr<Handler>& from, const std::string& text) {
    reportedFor = from;
    SendError(text);
  };
  while (!state->Fired()) {
    const Steady::time_point deadline = std::min(nextBeat, nextSequence);
    // The handler is fetched on each pass because the port may be reopened with a new one.
    std::shared_ptr<Handler> h = CurrentHandler();
    std::optional<LoopEvent> event;
    if (h && !h->Closed()) {
      Mailboxes& boxes = h->Boxes();
      // With kListenForErrors this wait counts as a listener, so the handler's ErrorStream can
      // deliver errors to it while it waits.
      event = boxes.set.Await(
          deadline,
          [&](const MailboxSet::Held& held) -> std::optional<LoopEvent> {
            using Kind = LoopEvent::Kind;
            // An error first: a handler reports a lost port just before it
            // closes.
            if (auto e = boxes.errors.Take(held)) {
              auto seen = LoopEvent::Of(Kind::kError);
              seen.error = std::move(*e);
              return seen;
            }
            if (state->Fired()) return LoopEvent::Of(Kind::kClosed);
            // A closed set is checked before the data mailboxes, so it ends the wait even while a
            // switch event or faults are still queued.
            if (boxes.set.Closed(held)) return LoopEvent::Of(Kind::kHandlerClosed);
            // A safety-switch event goes before faults when both wait; the other stays queued for
            // the next pass.
            if (auto s = boxes.receivedSafetySwitchEvent.Take(held)) {
              auto seen = LoopEvent::Of(Kind::kSafetySwitch);
              seen.safetySwitch = *s;
              return seen;
            }
            if (auto f = boxes.faults.Take(held)) {
              auto seen = LoopEvent::Of(Kind::kFaults);
              seen.faults = std::move(*f);
              return seen;
            }
            return std::nullopt;
          },
          MailboxSet::kListenForErrors);
    } else {
      // The port is closed (or being reopened): only the ticks and Close matter.
      state->WaitUntil(deadline);
    }
    if (event) {
      switch (event->kind) {
        case LoopEvent::Kind::kClosed:
          // Goes back to the while test, which sees the fired state and leaves.
          continue;
        case LoopEvent::Kind::kHandlerClosed:
          // The failure is reported only if this handler's error was not already reported; waiting
          // until the deadline afterwards keeps a closed handler from making the loop spin.
          if (auto failure = h->Failure(); failure && reportedFor != h) report(h, path_ + ": " + failure->Message());
          state->WaitUntil(deadline);
          break;
        case LoopEvent::Kind::kError:
          // report records h in reportedFor, so the same lost port is not reported again when its
          // handler closes.
          report(h, path_ + ": " + event->error->Message());
          break;
        case LoopEvent::Kind::kSafetySwitch: {
          {
            MonitoredLock guard(mutex_);
            // Stored under the lock; watchers are notified after it is released.
            limitSwitchState_ = event->safetySwitch;
          }
          observer_->Updated();
          break;
        }
        case LoopEvent::Kind::kFaults: {
          {
            MonitoredLock guard(mutex_);
            faults_ = std::move(event->faults);
          }
          observer_->Updated();
          break;
        }
      }
    }
    if (state->Fired()) break;

    const Steady::time_point now = Steady::now();
    if (now >= nextBeat) {
      // The next beat is timed from now, not from the old deadline, so a late pass does not cause
      // a burst of beats.
      nextBeat = now + options_.heartbeatPeriod;
      bool beating = false;
      {
        MonitoredLock guard(mutex_);
        // heartBeat_ is set by StartStreaming and cleared by StopStreaming and by SendError, so
        // any reported error stops the heartbeat until streaming starts again.
        beating = heartBeat_;
      }
      if (beating && h) {
        std::optional<Error> handlerError;
        // Beat fills handlerError only with an error from the handler itself; a plain missing ack
        // is reported under the heartbeat text, even for a handler already reported.
        if (Status st = Beat(*h, &handlerError); !st) {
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
      // Runs whenever a handler exists, beating or not, and even if that handler is closed.
      if (h) ScheduleSequences(*h, outputIds);
    }
  }
  // `samples` is joined here: it ends with the connection.
}

// Every reported error also switches the heartbeat off; on a fired connection nothing is sent.
void Gen2Protocol::SendError(const std::string& text) {
  std::shared_ptr<ConnectionState> state;
  {
    MonitoredLock guard(mutex_);
    heartBeat_ = false;
    state = closed_;
  }
  if (state->Fired()) return;
  // If TrySend fails, nobody took the error, and it is only logged.
  if (!errors_->TrySend(Error(text))) LOG("No error listener. Cannot send error: {}", text);
}

// ---------------------------------------------------------------- samples

void Gen2Protocol::TakeSamples(std::shared_ptr<ConnectionState> state) {
  while (!state->Fired()) {
    std::shared_ptr<Handler> h = CurrentHandler();
    // Without an open handler the task looks again every kIdleRecheck (100 ms) until one appears
    // or the state fires.
    if (!h || h->Closed()) {
      state->WaitFor(kIdleRecheck);
      continue;
    }
    Mailboxes& boxes = h->Boxes();
    bool handlerClosed = false;
    // The one-second deadline lets the task look at the state and the handler again even when no
    // data arrives.
    auto groups = boxes.set.Await(
        Steady::now() + 1s, [&](const MailboxSet::Held& held) -> std::optional<std::vector<decoder::SensorDataGroup>> {
          // An empty vector ends the wait without data; the check below then skips processing.
          if (state->Fired()) return std::vector<decoder::SensorDataGroup>{};
          if (boxes.set.Closed(held)) {
            handlerClosed = true;
            return std::vector<decoder::SensorDataGroup>{};
          }
          return boxes.receivedSensorData.Take(held);
        });
    if (handlerClosed) {
      state->WaitFor(kIdleRecheck);
      continue;
    }
    if (groups && !groups->empty()) ProcessSensorData(*groups);
  }
}

void Gen2Protocol::ProcessSensorData(const std::vector<decoder::SensorDataGroup>& groups) {
  std::vector<uint64_t> outOfRange;
  {
    MonitoredLock guard(mutex_);
    std::optional<resources::TimePoint> latest;
    for (const auto& group : groups) {
      // BoardTime converts the board's microsecond counter; nullopt means the counter is out of
      // range, and that group's values are dropped.
      const std::optional<resources::TimePoint> time = BoardTime(group.Timestamp);
      if (!time) {
        outOfRange.push_back(group.Timestamp);
        continue;
      }
      for (const auto& value : group.Values) {
        auto it = inputListeners_.find(protocol::InputID(value.SensorID));
        // Values of sensors without a listener are skipped.
        if (it != inputListeners_.end()) it->second->Write(*time, true, value.Value);
      }
      // The maximum is kept, not the last group's time, so groups out of time order cannot move
      // the board time back.
      if (!latest || *time > *latest) latest = *time;
    }
    if (latest) {
      // The board time and the wall-clock moment it was seen are stored together;
      // ScheduleSequences estimates the current board time as hwTimestamp_ plus the wall time
      // since then.
      hwTimestamp_ = *latest;
      hwTimestampLastUpdated_ = WallClockNow();
    }
  }
  // Logged after mutex_ is released.
  for (uint64_t ts : outOfRange) {
    LOG("{}: Timestamp exceeds supported range: {} us; dropping the values measured at it", path_, ts);
  }
}

// ---------------------------------------------------------------- heartbeat and streaming

Status Gen2Protocol::Beat(Handler& h, std::optional<Error>* handlerError) {
  enum class Seen { kAck, kError, kClosed };
  Mailboxes& boxes = h.Boxes();
  for (int attempt = 0; attempt < kHeartbeatAttempts; ++attempt) {
    h.SendMsg(msgAppCmdHeartbeat);
    // The handler's errors are taken here too: a port lost during a heartbeat
    // must not be offered to nobody.
    std::optional<Error> error;
    // Ack first, then error, then closed: an ack that arrived before the set closed still counts
    // as success.
    auto what = boxes.set.Await(
        Steady::now() + h.Options().ackTimeout,
        [&](const MailboxSet::Held& held) -> std::optional<Seen> {
          if (boxes.ackHeartbeat.Take(held)) return Seen::kAck;
          if ((error = boxes.errors.Take(held))) return Seen::kError;
          if (boxes.set.Closed(held)) return Seen::kClosed;
          return std::nullopt;
        },
        MailboxSet::kListenForErrors);
    if (what == Seen::kAck) return OkStatus();
    // A closed set with no error taken reports the handler's failure, if it has one.
    if (what == Seen::kClosed) error = h.Failure();
    if (error) {
      // handlerError gets only errors that came from the handler, so Run can skip those it has
      // already reported.
      if (handlerError != nullptr) *handlerError = error;
      return *error;
    }
    // A closed handler without a failure ends the retries at once.
    if (what == Seen::kClosed) break;  // no answer can come any more
    LOG("No heartbeat ACK, retrying...");
  }
  return Error("no heartbeat ACK after several retries");
}

Status Gen2Protocol::StartStreaming(const std::shared_ptr<ConnectionState>& state) {
  std::shared_ptr<Handler> h = CurrentHandler();
  if (!h) return Error("no connection to the board");
  // A first heartbeat shows the board answers before the run loop is allowed to beat.
  if (Status st = Beat(*h, nullptr); !st) {
    LOG("{}: err starting heartbeat: {}", path_, st.Message());
    return st;
  }
  {
    MonitoredLock guard(mutex_);
    heartBeat_ = true;
  }
  // A true result from WaitFor is taken as the connection closing during the delay.
  if (state->WaitFor(options_.streamStartDelay)) return Error("connection closed before streaming started");

  // mutex_ stays held while the start command is sent and its appOk awaited, and is released on
  // return.
  MonitoredLock guard(mutex_);
  h->SendMsg(msgAppCmdDsStart);
  if (Status st = h->WaitAppOk(); !st) {
    LOG("{}: {}", path_, st.Message());
    return Error("no confirmation from hardware that data streaming started");
  }
  dataStreaming_ = true;
  return OkStatus();
}

Status Gen2Protocol::StopStreaming(Handler& h, const ConnectionState* state) {
  enum class Seen { kClosed, kData, kSyncFailure };
  Mailboxes& boxes = h.Boxes();
  int stopsSent = 0;
  bool unstoppable = false;
  for (;;) {
    // Each wait lasts streamSilence; a full silence without data means the stream has stopped.
    auto what = boxes.set.Await(Steady::now() + options_.streamSilence,
                                [&](const MailboxSet::Held& held) -> std::optional<Seen> {
                                  if (state != nullptr && state->Fired()) return Seen::kClosed;
                                  if (boxes.receivedSensorData.Take(held)) return Seen::kData;
                                  if (boxes.syncFailed.Take(held)) return Seen::kSyncFailure;
                                  return std::nullopt;
                                });
    if (!what) break;  // a whole silence: the stream has stopped
    if (*what == Seen::kClosed) return Error("connection closed while stopping data streaming");
    // A sync failure is drained and the wait restarts without sending a stop.
    if (*what == Seen::kSyncFailure) continue;
    // After three stops, any further data marks the stream unstoppable: data, stop, data, stop,
    // data, stop, data gives up at the fourth data.
    if (stopsSent == kStopCommandBudget) {
      unstoppable = true;
      break;
    }
    h.SendMsg(msgAppCmdDsStop);
    ++stopsSent;
    // A missing appOk is only logged; the next silent or busy wait decides whether the stream goes
    // on.
    if (Status st = h.WaitAppOk(); !st) {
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
  // Both flags are cleared only after a stop confirmed by silence, so the run loop stops beating.
  dataStreaming_ = false;
  heartBeat_ = false;
  return OkStatus();
}

// ---------------------------------------------------------------- timed targets

void Gen2Protocol::ScheduleSequences(Handler& h, const std::vector<protocol::OutputID>& outputIds) {
  for (protocol::OutputID oid : outputIds) {
    // sequenceIo_ is taken per output, so ClearOutputTargetSequence can run between two outputs
    // but not during an upload.
    MonitoredLock upload(sequenceIo_);
    std::vector<protocol::TimedOutputTargetPtr> played;
    UploadPlan plan;
    std::chrono::nanoseconds comp{};
    resources::TimePoint estimated{};
    {
      MonitoredLock guard(mutex_);
      auto out = outputs_.find(oid);
      if (out == outputs_.end()) continue;
      const resources::TimePoint now = WallClockNow();
      if (auto local = sequenceLocal_.find(oid); local != sequenceLocal_.end()) {
        // TakeDue removes the entries due by now from the local list; they are applied in order,
        // so the last one stays as the output's target.
        played = TakeDue(local->second, now);
        for (const auto& entry : played) out->second->SetOutputTarget(entry->Target());
      }
      // Example: board time 10.000 s last seen 250 ms of wall time ago gives an estimated board
      // time of 10.250 s.
      comp = now - hwTimestampLastUpdated_;
      estimated = hwTimestamp_ + comp;
      auto pending = sequence_.find(oid);
      if (pending != sequence_.end() && !pending->second.empty()) {
        // PlanUpload splits the pending entries against the estimated board time into upload,
        // expired and still-pending sets; only the pending set is kept for the next pass.
        plan = PlanUpload(std::move(pending->second), estimated);
        pending->second = std::move(plan.pending);
      }
    }
    for (const auto& entry : played) {
      LOG("Setting output target");
      LOG("{}", entry->Target()->Value());
    }
    for (const auto& entry : plan.expired) {
      LOG("Sequence skipped because expired: output {} value {} at {}", oid, entry->Target()->Value(),
          FormatTime(entry->Timestamp()));
    }
    if (plan.upload.empty()) continue;
    LOG("HW time compensation: {}", FormatDuration(comp));
    LOG("{} sending {} sequences to output {} with hardware time {}:", path_, plan.upload.size(), oid,
        FormatTime(estimated));
    // Sent outside mutex_ but inside sequenceIo_, so a clear waits until this upload's appOk or
    // its failure.
    h.SendMsg(msgAppCmdSetOutputSeq, EncodeSetOutputSequence(oid, plan.upload));
    if (Status st = h.WaitAppOk(); !st) {
      LOG("{}", st.Message());
      // A failed upload is reported, which also stops the heartbeat; the entries sent are not
      // queued again.
      SendError(path_ + ": " + st.Message());
    }
  }
}

}  // namespace thraxel::gen2
