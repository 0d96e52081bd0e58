#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "resources/log.h"
#include "services/hardware/service_impl.h"

// The synchronisation of the boards' clocks. The clocks of gen2 boards are
// linked by sync cables: one board is the master, the others are slaves. A run
// sets every ready board's clock to the same wall-clock time and starts the
// synchronisation on all of them at once, trying each board in turn as master
// until one choice works; every board of a successful run then starts
// streaming, so that the samples of all boards share one time base.
namespace thraxel::hardware {
namespace {

constexpr const char* kSyncHint = ". If using multiple sync hubs, ensure the sync cables are correctly connected.";

}  // namespace

void ServiceImpl::SyncTask() {
  while (!StopWaitFor(options_.syncCheckPeriod)) {
    {
      MonitoredLock guard(mutex_);
      if (!syncNeeded_) continue;
    }
    if (StopWaitFor(options_.syncDelay)) return;
    // Connecting, resetting or flashing boards finish first.
    while (AnyBoardBusy()) {
      if (StopWaitFor(options_.syncCheckPeriod)) return;
    }
    SyncAllBoards();
  }
}

bool ServiceImpl::AnyBoardBusy() {
  std::vector<std::shared_ptr<BoardImpl>> all;
  {
    MonitoredLock guard(mutex_);
    for (const auto& [path, b] : boards_) all.push_back(b);
  }
  return std::any_of(all.begin(), all.end(), [](const auto& b) { return b->Busy(); });
}

void ServiceImpl::SyncAllBoards() {
  std::vector<std::shared_ptr<BoardImpl>> selected;
  std::vector<SyncParticipant> participants;
  {
    MonitoredLock guard(mutex_);
    syncNeeded_ = false;
    for (const auto& [path, b] : boards_) {
      if (auto p = b->SyncCandidate()) {
        selected.push_back(b);
        participants.push_back({path, std::move(p)});
      }
    }
    for (const auto& b : selected) {
      if (b->Synchronizing()) {
        LOG("Boards is already syncing... skipping sync");
        return;
      }
    }
    for (const auto& b : selected) {
      if (!b->StartSyncing()) {
        // Runs never overlap: only this task marks boards.
        LOG("Boards is already syncing... skipping sync");
      }
    }
  }
  if (selected.empty()) return;
  if (StopWaitFor(options_.syncStartPause)) return;

  std::optional<Error> failure = Error("no master was assigned");
  for (std::size_t m = 0; m < participants.size(); ++m) {
    std::vector<SyncParticipant> slaves;
    for (std::size_t i = 0; i < participants.size(); ++i) {
      if (i != m) slaves.push_back(participants[i]);
    }
    Status st = TrySyncWithMaster(&participants[m], slaves);
    if (st) {
      failure.reset();
      break;
    }
    LOG("{}", st.Message());
    failure = st.error();
  }

  for (const auto& b : selected) {
    if (failure) {
      b->FinishSyncing(Error(failure->Message() + kSyncHint));
    } else {
      b->FinishSyncing(std::nullopt);
    }
  }
}

Status ServiceImpl::TrySyncWithMaster(const SyncParticipant* master, const std::vector<SyncParticipant>& slaves) {
  if (master == nullptr) return Error("no master was assigned");
  std::string boardList = master->path + " (master)";
  for (const auto& s : slaves) boardList += ", " + s.path;
  LOG("TIME SYNC: Started on boards: {}", boardList);

  std::vector<const SyncParticipant*> all;
  for (const auto& s : slaves) all.push_back(&s);
  all.push_back(master);

  // Every board leaves its previous synchronisation, all at once.
  std::vector<Status> cleared(all.size());
  {
    std::vector<std::jthread> clearing;
    for (std::size_t i = 0; i < all.size(); ++i) {
      clearing.emplace_back([&cleared, &all, i] { cleared[i] = all[i]->protocol->SyncClear(); });
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!cleared[i]) {
      Error e("enable to clear sync on " + all[i]->path + " due to error: " + cleared[i].Message());
      LOG("{}", e.Message());
      return e;
    }
  }

  // One time for all of them; each board then runs its steps in its own task.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<Receiver<Status>> results;
  for (const auto* p : all) results.push_back(p->protocol->SyncSetTime(p == master, now));
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::optional<Status> result = results[i].ReceiveFor(options_.syncResultTimeout);
    if (!result) {
      return Error(fmt::format("{} as {}: no result from the clock synchronisation\n", all[i]->path,
                               all[i] == master ? "MASTER" : "SLAVE"));
    }
    if (!*result) return result->error();
  }

  for (const auto* p : all) p->protocol->SyncAllDone();
  LOG("TIME SYNC: Completed on boards: {}", boardList);
  return OkStatus();
}

}  // namespace thraxel::hardware
