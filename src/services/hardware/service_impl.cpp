#include "services/hardware/service_impl.h"

#include <atomic>
#include <utility>

#include "resources/duration_format.h"
#include "resources/log.h"
#include "resources/scheduler.h"
#include "services/hardware/system_ports.h"

namespace thraxel::hardware {

ServiceImpl::ServiceImpl(ServiceOptions options)
    : options_(std::move(options)),
      ports_(options_.ports ? options_.ports : std::shared_ptr<serial::PortLister>(NewSystemPortLister())),
      boardCreated_(std::make_shared<Channel<BoardPtr>>(0)) {
  polling_ = std::jthread([this] { PollingTask(); });
  syncing_ = std::jthread([this] { SyncTask(); });
}

ServiceImpl::~ServiceImpl() {
  stopping_.Set();
  polling_ = {};
  syncing_ = {};
  std::vector<std::unique_ptr<observer::Subscription>> watches;
  {
    MonitoredLock guard(mutex_);
    watches = std::move(watches_);
  }
  watches.clear();  // waits for a follower run in progress
}

// ---------------------------------------------------------------- boards

std::shared_ptr<BoardImpl> ServiceImpl::CreateBoardLocked(const std::string& path) {
  if (boards_.contains(path)) log::Panic("Adding a board with an existing path is not allowed");
  auto b = NewBoard(path, options_.factories);
  boards_.emplace(path, b);
  // The core manager takes the announcement; without it the board exists but
  // was never announced.
  if (!boardCreated_->SendFor(BoardPtr(b), options_.announceTimeout)) {
    LOG("Timeout while sending to boardCreated channel.");
  }
  // Read before the task starts: a board that gets ready before the task runs
  // must still count as becoming ready.
  const bool ready = b->Ready();
  // Runs are one at a time, so the follower's state needs no lock of its own.
  auto follower = std::make_shared<BoardFollower>(BoardFollower{ready, false});
  // The board's observable holds the follower: a weak reference avoids a cycle.
  watches_.push_back(b->Watch()->Subscribe([this, weak = std::weak_ptr<BoardImpl>(b), follower] {
    if (auto followed = weak.lock()) FollowBoard(*followed, *follower);
  }));
  return b;
}

void ServiceImpl::FollowBoard(BoardImpl& b, BoardFollower& follower) {
  if (stopping_.IsSet()) return;
  const bool nowReady = b.Ready();
  if (nowReady) follower.synchronises = b.SyncSupported();
  if (nowReady != follower.ready && follower.synchronises) syncNeeded_ = true;
  follower.ready = nowReady;
}

std::shared_ptr<BoardImpl> ServiceImpl::FindBoard(const std::string& path) {
  MonitoredLock guard(mutex_);
  auto it = boards_.find(path);
  return it == boards_.end() ? nullptr : it->second;
}

Receiver<BoardPtr> ServiceImpl::BoardCreated() { return Receiver<BoardPtr>(boardCreated_); }

std::vector<BoardPtr> ServiceImpl::Boards() {
  MonitoredLock guard(mutex_);
  std::vector<BoardPtr> all;
  all.reserve(boards_.size());
  for (const auto& [path, b] : boards_) all.push_back(b);
  return all;
}

void ServiceImpl::ConnectSimulated() {
  std::shared_ptr<BoardImpl> b;
  {
    MonitoredLock guard(mutex_);
    ++simulatedCount_;
    b = CreateBoardLocked("simulated_" + std::to_string(simulatedCount_));
  }
  if (Status st = b->ConnectSimulated(); !st) LOG("{}", st.Message());
}

Result<BoardPtr> ServiceImpl::CreateExternalBoard(std::vector<protocol::InputDefinitionPtr> inputs,
                                                  std::vector<protocol::OutputDefinitionPtr> outputs,
                                                  const std::string& displayName, const std::string& modelNumber,
                                                  const std::string& serialNumber) {
  if (inputs.empty() && outputs.empty()) return Error("cannot create an empty external board");
  std::shared_ptr<BoardImpl> b;
  std::shared_ptr<external::ExternalHardware> p;
  {
    MonitoredLock guard(mutex_);
    ++externalCount_;
    b = CreateBoardLocked("external_" + std::to_string(externalCount_));
    auto created = external::NewExternalHardware(b->Path(), std::move(inputs), std::move(outputs), displayName,
                                                 modelNumber, serialNumber, options_.externalDelays);
    // The board made for a refused attempt stays, disconnected.
    if (!created) return created.error();
    p = std::move(created).value();
    externalBoards_.push_back(p);
  }
  // Watch before connecting, so that the board's readiness cannot be missed.
  auto watcher = b->Watch();
  if (Status st = b->ConnectProtocol(p); !st) {
    watcher->Close();
    return st.error();
  }
  Status ready = WaitReady(*b, watcher);
  watcher->Close();
  if (!ready) return ready.error();
  return BoardPtr(b);
}

Status ServiceImpl::WaitReady(BoardImpl& b, const std::shared_ptr<observer::Watcher>& watcher) {
  std::atomic<bool> timedOut{false};
  // Ends the wait at the time limit: a closed watcher returns at once.
  Timer limit = Scheduler::Shared().After(options_.externalReadyTimeout, [watcher, &timedOut] {
    timedOut = true;
    watcher->Close();
  });
  for (;;) {
    watcher->Next();
    if (b.Ready()) return OkStatus();
    if (!b.Connecting()) {
      const std::string failure = b.ConnectionError();
      if (!failure.empty()) return Error(b.Path() + ": " + failure);
      const std::string runtime = b.RuntimeError();
      if (!runtime.empty()) return Error(b.Path() + ": " + runtime);
    }
    if (timedOut) {
      limit.Cancel();
      return Error(b.Path() + ": the board did not become ready within " +
                   FormatDuration(options_.externalReadyTimeout));
    }
  }
}

Status ServiceImpl::Disconnect(const std::string& path) {
  auto b = FindBoard(path);
  if (!b) return Error("cannot find board: " + path);
  LOG("Manually disconnecting {}", path);
  return b->SetDisconnected();
}

Status ServiceImpl::Identify(const std::string& path) {
  auto b = FindBoard(path);
  if (!b) return Error("cannot find board to identify: " + path);
  LOG("Identify board on {}", path);
  return b->Identify();
}

Status ServiceImpl::Reset(const std::string& path) {
  auto b = FindBoard(path);
  if (!b) return Error("cannot find board: " + path);
  LOG("Resetting board on {}", path);
  return b->Reset();
}

Status ServiceImpl::SyncTimestamps() {
  LOG("Manual timestamps sync requested");
  MonitoredLock guard(mutex_);
  syncNeeded_ = true;
  return OkStatus();
}

Status ServiceImpl::WriteExternalSample(const resources::InputID& id, resources::TimePoint time, bool active,
                                        float value) {
  std::shared_ptr<external::ExternalHardware> target;
  {
    MonitoredLock guard(mutex_);
    for (const auto& p : externalBoards_) {
      if (p->Path() == id.BoardID) {
        target = p;
        break;
      }
    }
  }
  if (!target) return Error("samples can only be written to external boards");
  // External protocols are never removed: the sample goes to the input's sink
  // without the service's lock, so that an announcement under way does not
  // hold it up.
  return target->WriteSample(id.InputID, time, active, value);
}

// ---------------------------------------------------------------- construction

ServicePtr NewService() { return NewService(ServiceOptions{}); }

ServicePtr NewService(ServiceOptions options) {
  LOG("Initializing hardware service");
  return std::make_shared<ServiceImpl>(std::move(options));
}

}  // namespace thraxel::hardware
