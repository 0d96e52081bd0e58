#pragma once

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
// Threads: the polling task, the synchronisation task and one watcher task per
// board, all ended and joined by the destructor. The polling and the
// synchronisation run block for seconds at a time (connecting, closing ports,
// waiting for boards), so they are threads of their own rather than jobs of the
// shared scheduler.
//
// Locking: `mutex_` guards the board map, the counters, the external
// protocols and `syncNeeded_`. It is held while a board is created and
// announced (up to the announcement time limit) and while the synchronisation
// run selects and marks its boards; boards are otherwise called after it is
// released.
class service final : public Service {
 public:
  explicit service(ServiceOptions options);
  ~service() override;
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  resources::Receiver<BoardPtr> BoardCreated() override;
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
  struct syncParticipant {
    std::string path;
    protocol::ProtocolPtr protocol;
  };

  // ---- boards (service_impl.cpp)
  // Creates, stores and announces a board, and starts its watcher task. The
  // path must be new. Requires the lock.
  std::shared_ptr<board> createBoardLocked(const std::string& path);
  std::shared_ptr<board> findBoard(const std::string& path);
  // The watcher task of one board: requests a synchronisation run when a board
  // that synchronises becomes ready or stops being ready. `ready`: the board's
  // state when the watcher was made.
  void watchBoard(const std::shared_ptr<board>& b, const std::shared_ptr<observer::Watcher>& watcher, bool ready);
  // Waits until `b` is ready; fails when its connection fails or the time
  // limit passes.
  Status waitReady(board& b, const std::shared_ptr<observer::Watcher>& watcher);

  // ---- port polling (port_polling.cpp)
  void pollingTask();
  void pollPorts();

  // ---- synchronisation (sync_run.cpp)
  void syncTask();
  bool anyBoardBusy();
  void syncAllBoards();
  Status trySyncWithMaster(const syncParticipant* master, const std::vector<syncParticipant>& slaves);

  // Waits `d` or until the service stops; true when it stops.
  bool stopWaitFor(std::chrono::milliseconds d) const { return stopping_.WaitFor(d); }

  const ServiceOptions options_;
  const std::shared_ptr<serial::PortLister> ports_;
  const std::shared_ptr<Channel<BoardPtr>> boardCreated_;
  OneShotEvent stopping_;

  MonitoredMutex mutex_;
  // Guarded by mutex_.
  bool syncNeeded_ = false;
  std::map<std::string, std::shared_ptr<board>> boards_;
  int simulatedCount_ = 0;
  int externalCount_ = 0;
  std::vector<std::shared_ptr<external::ExternalHardware>> externalBoards_;
  struct boardWatch {
    std::shared_ptr<observer::Watcher> watcher;
    std::jthread task;
  };
  std::vector<boardWatch> watches_;

  // Polling state, used by the polling task only.
  int connectionRetries_ = 0;
  std::string lastConnectionPort_;
  bool printPollingError_ = true;

  std::jthread polling_;
  std::jthread syncing_;
};

}  // namespace thraxel::hardware
