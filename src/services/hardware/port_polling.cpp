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
std::string_view kindOf(const std::string& path) {
  const std::string_view p(path);
  return p.substr(0, p.find('_'));
}

}  // namespace

void service::pollingTask() {
  while (!stopWaitFor(options_.pollPeriod)) pollPorts();
}

void service::pollPorts() {
  auto listed = ports_->ListPorts();
  if (!listed) {
    if (printPollingError_) LOG("Error while polling serial ports: {}", listed.error().Message());
    printPollingError_ = false;
    return;
  }
  printPollingError_ = true;
  const std::vector<std::string>& ports = *listed;

  for (const std::string& port : ports) {
    std::shared_ptr<board> b;
    {
      MonitoredLock guard(mutex_);
      auto it = boards_.find(port);
      b = it != boards_.end() ? it->second : createBoardLocked(port);
    }
    const board::pollState state = b->readPollState();
    if (state.ready) connectionRetries_ = 0;
    if (state.busy || !state.disconnected) continue;

    if (port == lastConnectionPort_) {
      if (connectionRetries_ != kRetriesGivenUp) ++connectionRetries_;
    } else {
      connectionRetries_ = 0;
    }
    if (connectionRetries_ <= kMaxConnectionAttempt) {
      LOG("{}: new device detected, connecting", port);
      b->identifyAndConnect();
    } else if (connectionRetries_ != kRetriesGivenUp) {
      b->setConnectionError(Error(kMaxRetriesText));  // notifies the board's watchers
      LOG("{}: {}", port, kMaxRetriesText);
      connectionRetries_ = kRetriesGivenUp;
    }
    lastConnectionPort_ = port;
  }

  std::vector<std::shared_ptr<board>> all;
  {
    MonitoredLock guard(mutex_);
    for (const auto& [path, b] : boards_) all.push_back(b);
  }
  for (const auto& b : all) {
    const std::string path = b->Path();
    const std::string_view kind = kindOf(path);
    if (kind == "simulated" || kind == "external") continue;
    if (std::find(ports.begin(), ports.end(), path) != ports.end()) continue;
    const board::pollState state = b->readPollState();
    if (state.busy || state.disconnected) continue;
    LOG("{}: disconnected port", path);
    if (Status st = b->setDisconnected(); !st) LOG("Error disconnecting {}: {}", path, st.Message());
  }
}

}  // namespace thraxel::hardware
