#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "resources/channel.h"
#include "resources/monitored_mutex.h"
#include "resources/one_shot_event.h"
#include "services/hardware/board_impl.h"
#include "services/hardware/service.h"

namespace thraxel::hardware {

// The one Service implementation.
//
// Threads: the polling task and the synchronisation task, ended and joined by
// the destructor. Each board has a follower, a subscription to the board on
// the shared scheduler, ended by the destructor too. The polling and the
// synchronisation run block for seconds at a time (connecting, closing ports,
// waiting for boards), so they are threads of their own rather than jobs of the
// shared scheduler.
//
// Locking: `mutex_` guards the board map, the counters, the external
// protocols and `syncNeeded_`. It is held while a board is created and
// announced (up to the announcement time limit) and while the synchronisation
// run selects and marks its boards; boards are otherwise called after it is
// released.
class ServiceImpl final : public Service {
 public:
  explicit ServiceImpl(ServiceOptions options);
  ~ServiceImpl() override;
  ServiceImpl(const ServiceImpl&) = delete;
  ServiceImpl& operator=(const ServiceImpl&) = delete;

  Receiver<BoardPtr> BoardCreated() override;
  std::vector<BoardPtr> Boards() override;
  void ConnectSimulated() override;
  Result<BoardPtr> CreateExternalBoard(std::vector<protocol::InputDefinitionPtr> inputs,
                                       std::vector<protocol::OutputDefinitionPtr> outputs,
                                       const std::string& displayName, const std::string& modelNumber,
                                       const std::string& serialNumber) override;
  Status Disconnect(const std::string& path) override;
  Status Identify(const std::string& path) override;
  Status Reset(const std::string& path) override;
  Status SyncTimestamps() override;
  Status WriteExternalSample(const resources::InputID& id, resources::TimePoint time, bool active,
                             float value) override;

 private:
  // A board taking part in a synchronisation run, with the protocol it had
  // when the run selected it.
  struct SyncParticipant {
    std::string path;
    protocol::ProtocolPtr protocol;
  };

  // ---- boards (service_impl.cpp)
  // Creates, stores and announces a board, and subscribes its follower. The
  // path must be new. Requires the lock.
  std::shared_ptr<BoardImpl> CreateBoardLocked(const std::string& path);
  std::shared_ptr<BoardImpl> FindBoard(const std::string& path);
  // What the follower of one board remembers: whether the board was ready, and
  // whether it synchronises as its protocol said the last time it was ready.
  struct BoardFollower {
    bool ready;
    bool synchronises;
  };
  // One run of a board's follower (a subscription to the board): requests a
  // synchronisation run when a board that synchronises becomes ready or stops
  // being ready.
  void FollowBoard(BoardImpl& b, BoardFollower& follower);
  // Waits until `b` is ready; fails when its connection fails or the time
  // limit passes.
  Status WaitReady(BoardImpl& b, const std::shared_ptr<observer::Watcher>& watcher);

  // ---- port polling (port_polling.cpp)
  void PollingTask();
  void PollPorts();

  // ---- synchronisation (sync_run.cpp)
  void SyncTask();
  bool AnyBoardBusy();
  void SyncAllBoards();
  Status TrySyncWithMaster(const SyncParticipant* master, const std::vector<SyncParticipant>& slaves);

  // Waits `d` or until the service stops; true when it stops.
  bool StopWaitFor(std::chrono::milliseconds d) const { return stopping_.WaitFor(d); }

  const ServiceOptions options_;
  const std::shared_ptr<serial::PortLister> ports_;
  const std::shared_ptr<Channel<BoardPtr>> boardCreated_;
  OneShotEvent stopping_;

  MonitoredMutex mutex_;
  // Guarded by mutex_.
  // Also set without the lock, by the boards' followers (which run on the
  // shared scheduler and must not wait for the lock).
  std::atomic<bool> syncNeeded_{false};
  std::map<std::string, std::shared_ptr<BoardImpl>> boards_;
  int simulatedCount_ = 0;
  int externalCount_ = 0;
  std::vector<std::shared_ptr<external::ExternalHardware>> externalBoards_;
  // The boards' followers.
  std::vector<std::unique_ptr<observer::Subscription>> watches_;

  // Polling state, used by the polling task only.
  int connectionRetries_ = 0;
  std::string lastConnectionPort_;
  bool printPollingError_ = true;

  std::jthread polling_;
  std::jthread syncing_;
};

}  // namespace thraxel::hardware
