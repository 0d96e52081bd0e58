#include <utility>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/gen2_protocol_impl.h"

// The board-side operations of clock synchronisation. Setting and clearing the
// board's clock are not part of this connection yet: both answer an error, and
// a board streams once SyncAllDone starts it.
namespace thraxel::gen2 {

bool gen2Protocol::SyncSupported() { return true; }

bool gen2Protocol::SyncNeeded() {
  MonitoredLock guard(mutex_);
  return !syncDone_ && hs_ && hs_->Finished();
}

Status gen2Protocol::SyncClear() { return Error(path_ + ": clock synchronisation is not available yet"); }

protocol::Receiver<Status> gen2Protocol::SyncSetTime(bool /*master*/, resources::TimePoint /*time*/) {
  auto result = std::make_shared<Channel<Status>>(1);
  (void)result->TrySend(Error(path_ + ": clock synchronisation is not available yet"));
  return protocol::Receiver<Status>(result);
}

void gen2Protocol::SyncAllDone() {
  std::jthread previous;
  std::shared_ptr<connectionState> state;
  {
    MonitoredLock guard(mutex_);
    previous = std::move(streamStarter_);
    state = closed_;
  }
  if (previous.joinable()) previous.join();
  if (state->fired()) return;
  std::jthread starter([this, state] {
    if (Status st = startStreaming(state); !st && !state->fired()) sendError(path_ + ": " + st.Message());
  });
  MonitoredLock guard(mutex_);
  streamStarter_ = std::move(starter);
}

}  // namespace thraxel::gen2
