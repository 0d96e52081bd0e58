#include <algorithm>
#include <string_view>

#include "resources/log.h"
#include "services/hardware/service_impl.h"

// The port polling: once a second, a board for every listed port, one
// connection attempt for a port that appears, and disconnection of the boards
// whose port has gone.
namespace thraxel::hardware {
namespace {

// The retry counter's resting value: the port has been given up until another
// port is attempted or a board becomes ready.
constexpr int kRetriesGivenUp = 99;
// Appearances in a row that still get a connection attempt (counted from 0).
constexpr int kMaxConnectionAttempt = 1;

constexpr const char* kMaxRetriesText = "maximum number of connection retries attempted";

// The text before the first underscore of a board's path.
std::string_view KindOf(const std::string& path) {
  const std::string_view p(path);
  return p.substr(0, p.find('_'));
}

}  // namespace

void ServiceImpl::PollingTask() {
  while (!StopWaitFor(options_.pollPeriod)) PollPorts();
}

void ServiceImpl::PollPorts() {
  auto listed = ports_->ListPorts();
  if (!listed) {
    if (printPollingError_) LOG("Error while polling serial ports: {}", listed.error().Message());
    printPollingError_ = false;
    return;
  }
  printPollingError_ = true;
  const std::vector<std::string>& ports = *listed;

  for (const std::string& port : ports) {
    std::shared_ptr<BoardImpl> b;
    {
      MonitoredLock guard(mutex_);
      auto it = boards_.find(port);
      b = it != boards_.end() ? it->second : CreateBoardLocked(port);
    }
    const BoardImpl::PollState state = b->ReadPollState();
    if (state.ready) connectionRetries_ = 0;
    if (state.busy || !state.disconnected) continue;

    if (port == lastConnectionPort_) {
      if (connectionRetries_ != kRetriesGivenUp) ++connectionRetries_;
    } else {
      connectionRetries_ = 0;
    }
    if (connectionRetries_ <= kMaxConnectionAttempt) {
      LOG("{}: new device detected, connecting", port);
      b->IdentifyAndConnect();
    } else if (connectionRetries_ != kRetriesGivenUp) {
      b->SetConnectionError(Error(kMaxRetriesText));  // notifies the board's watchers
      LOG("{}: {}", port, kMaxRetriesText);
      connectionRetries_ = kRetriesGivenUp;
    }
    lastConnectionPort_ = port;
  }

  std::vector<std::shared_ptr<BoardImpl>> all;
  {
    MonitoredLock guard(mutex_);
    for (const auto& [path, b] : boards_) all.push_back(b);
  }
  for (const auto& b : all) {
    const std::string path = b->Path();
    const std::string_view kind = KindOf(path);
    if (kind == "simulated" || kind == "external") continue;
    if (std::find(ports.begin(), ports.end(), path) != ports.end()) continue;
    const BoardImpl::PollState state = b->ReadPollState();
    if (state.busy || state.disconnected) continue;
    LOG("{}: disconnected port", path);
    if (Status st = b->SetDisconnected(); !st) LOG("Error disconnecting {}: {}", path, st.Message());
  }
}

}  // namespace thraxel::hardware
