#include <fmt/format.h>

#include <thread>
#include <utility>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/gen2_protocol_impl.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "services/hardware/protocol/gen2/time_offset.h"

// The board-side operations of clock synchronisation. The hardware service
// clears every board, then sets all their clocks to one wall-clock time (one
// board as master of the sync link, the others as slaves) and starts the
// synchronisation on all of them at once; once every board confirmed, it calls
// SyncAllDone and the boards start streaming.
//
// The waits here listen for the acknowledgements only: an error the handler
// reports meanwhile (a lost port) stays for the run loop, which turns it into
// the board's run-time error.
namespace thraxel::gen2 {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Between setting the time offset and starting the synchronisation.
constexpr auto kStartPause = 10ms;
// For the board's verdict after the start command.
constexpr auto kResultWait = 100ms;

// Waits for the board's appOk; false after the acknowledgement time limit or
// when the port closes.
bool WaitAck(Handler& h) {
  Mailboxes& boxes = h.Boxes();
  auto ack =
      boxes.set.Await(Steady::now() + h.Options().ackTimeout, [&](const MailboxSet::Held& held) -> std::optional<bool> {
        if (boxes.appOk.Take(held)) return true;
        if (boxes.set.Closed(held)) return false;
        return std::nullopt;
      });
  return ack.value_or(false);
}

enum class Verdict { kSuccess, kFail, kClosed };

}  // namespace

bool Gen2Protocol::SyncSupported() { return true; }

bool Gen2Protocol::SyncNeeded() {
  MonitoredLock guard(mutex_);
  return !syncDone_ && hs_ && hs_->Finished();
}

void Gen2Protocol::JoinSyncSetter() {
  std::jthread previous;
  {
    MonitoredLock guard(mutex_);
    previous = std::move(syncSetter_);
  }
  // Joined without the lock, which the task may need.
  if (previous.joinable()) previous.join();
}

Status Gen2Protocol::SyncClear() {
  // A set-time task of an earlier attempt whose result nobody took may still
  // wait for the board's answers: it ends first, so that the two never take
  // each other's acknowledgements.
  JoinSyncSetter();
  std::shared_ptr<Handler> h = CurrentHandler();
  if (!h || h->Closed()) return Error(path_ + ": not connected, cannot clear the clock synchronisation");
  h->SendMsg(msgAppCmdSyncReset);
  if (!WaitAck(*h)) return Error(fmt::format("{}: no ACK from CMD_SYNC_RESET command\n", path_));
  MonitoredLock guard(mutex_);
  if (handler_ == h) syncDone_ = false;
  return OkStatus();
}

Receiver<Status> Gen2Protocol::SyncSetTime(bool master, resources::TimePoint time) {
  // The task of an earlier attempt ends before this one sends anything.
  JoinSyncSetter();
  // Room for the one result: the task ends even when nobody takes it.
  auto result = std::make_shared<Channel<Status>>(1);
  std::jthread task(
      [this, h = CurrentHandler(), result, master, time] { (void)result->TrySend(SetTime(h, master, time)); });
  std::jthread previous;
  {
    MonitoredLock guard(mutex_);
    previous = std::exchange(syncSetter_, std::move(task));
  }
  // Only a concurrent SyncSetTime could have left one here.
  if (previous.joinable()) previous.join();
  return Receiver<Status>(result);
}

Status Gen2Protocol::SetTime(const std::shared_ptr<Handler>& h, bool master, resources::TimePoint time) {
  const std::string name = path_ + (master ? " as MASTER: " : " as SLAVE: ");
  if (!h || h->Closed()) return Error(fmt::format("{} not connected\n", name));
  Mailboxes& boxes = h->Boxes();

  h->SendMsg(master ? msgAppCmdSyncSetMasterDev : msgAppCmdSyncSetSlaveDev);
  if (!WaitAck(*h)) {
    return Error(
        fmt::format("{} no ACK from {} command\n", name, master ? "CMD_SYNC_SET_MASTER" : "CMD_SYNC_SET_SLAVE"));
  }

  const auto offset = EncodeTimeOffset(time);
  h->SendMsg(msgAppCmdSyncSetTstpOffset, offset);
  if (!WaitAck(*h)) return Error(fmt::format("{} no ACK from CMD_SYNC_TSTP_OFFSET command\n", name));

  std::this_thread::sleep_for(kStartPause);

  // A verdict still lying in the mailboxes belongs to an earlier start.
  while (boxes.syncSuccess.TryTake()) {
  }
  while (boxes.syncFailed.TryTake()) {
  }
  h->SendMsg(msgAppCmdSyncStart);
  if (!WaitAck(*h)) return Error(fmt::format("{} no ACK from CMD_SYNC_START command\n", name));

  auto outcome =
      boxes.set.Await(Steady::now() + kResultWait, [&](const MailboxSet::Held& held) -> std::optional<Verdict> {
        if (boxes.syncSuccess.Take(held)) return Verdict::kSuccess;
        if (boxes.syncFailed.Take(held)) return Verdict::kFail;
        if (boxes.set.Closed(held)) return Verdict::kClosed;
        return std::nullopt;
      });
  if (!outcome || *outcome == Verdict::kClosed) {
    return Error(fmt::format("{} Timeout while waiting for SYNC_SUCCESS or SYNC_FAIL\n", name));
  }
  if (*outcome == Verdict::kFail) return Error(fmt::format("{} received SYNC_FAIL\n", name));
  MonitoredLock guard(mutex_);
  // Only the opening of the port that was synchronised counts.
  if (handler_ == h) syncDone_ = true;
  return OkStatus();
}

void Gen2Protocol::SyncAllDone() {
  std::jthread previous;
  std::shared_ptr<ConnectionState> state;
  {
    MonitoredLock guard(mutex_);
    previous = std::move(streamStarter_);
    state = closed_;
  }
  // The starter of an earlier run ends first (joined without the lock, which
  // it takes), so that two never start the same stream.
  if (previous.joinable()) previous.join();
  if (state->Fired()) return;
  std::jthread starter([this, state] {
    if (Status st = StartStreaming(state); !st) {
      if (!state->Fired()) SendError(path_ + ": " + st.Message());
    } else {
      LOG("{}: data streaming started", path_);
    }
  });
  {
    MonitoredLock guard(mutex_);
    previous = std::exchange(streamStarter_, std::move(starter));
  }
  if (previous.joinable()) previous.join();
}

}  // namespace thraxel::gen2
