#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <atomic>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "resources/monitored_mutex.h"
#include "services/hardware/protocol/gen2/gen2_protocol.h"
#include "support/eventually.h"
#include "support/temp_folder.h"
#include "tools/gen2-board-emulator/emulator.h"

// Helpers for the tests of the gen2 connection against the board emulator over
// a pseudo-terminal, through the real serial layer.
namespace thraxel::gen2::testing {

using namespace std::chrono_literals;

// Short pauses, so that a handshake takes a fraction of a second. The answer
// time limits stay the protocol's own.
inline Gen2Options FastOptions() {
  Gen2Options o;
  o.handler.closeSettleTime = 0ms;
  o.openSettleTime = 20ms;
  o.streamSilence = 250ms;
  o.streamStartDelay = 50ms;
  o.heartbeatPeriod = 200ms;
  o.resetWait = 50ms;
  o.clearParamsPause = 50ms;
  return o;
}

// The default emulated board, without a heartbeat watchdog (tests pace the
// heartbeat themselves).
inline emulator::BoardConfig QuietBoard() {
  emulator::BoardConfig c = emulator::DefaultBoardConfig();
  c.heartbeatTimeout = 0ms;
  return c;
}

// A temporary folder for the links of emulated boards whose port goes away
// (a link vanishes with its board, so no other test's port is opened in its
// place).
class LinkFolder {
 public:
  std::string Link(const std::string& name) const { return folder_.File(name); }

 private:
  thraxel::testing::TempFolder folder_{"thraxel-gen2"};
};

// Threads of this process.
inline std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An emulated board and a closed gen2 protocol for its port.
struct EmulatedBoard {
  std::unique_ptr<emulator::Emulator> emu;
  std::shared_ptr<protocol::Protocol> protocol;
  std::string path;

  // `link`: reach the board through this link rather than its device.
  static EmulatedBoard Start(emulator::BoardConfig config, Gen2Options options = FastOptions(),
                             const std::string& link = "") {
    EmulatedBoard b;
    auto emu = emulator::Emulator::Start(std::move(config), {.device = "", .link = link});
    EXPECT_TRUE(emu.ok()) << emu.Message();
    if (!emu.ok()) return b;
    b.emu = std::move(emu).value();
    b.path = b.emu->Path();
    b.protocol = NewGen2Protocol(b.path, std::move(options));
    return b;
  }

  ~EmulatedBoard() {
    if (protocol) protocol->Close();
    protocol.reset();
    emu.reset();
  }
  EmulatedBoard() = default;
  EmulatedBoard(EmulatedBoard&&) = default;
  EmulatedBoard& operator=(EmulatedBoard&&) = default;
};

// Keeps the samples of one input.
class CollectingSink final : public protocol::InputStream {
 public:
  struct Sample {
    resources::TimePoint time;
    bool active;
    float value;
  };

  void Write(resources::TimePoint time, bool active, float value) override {
    MonitoredLock guard(mutex_);
    samples_.push_back({time, active, value});
  }

  std::vector<Sample> Samples() const {
    MonitoredLock guard(mutex_);
    return samples_;
  }
  std::size_t Count() const {
    MonitoredLock guard(mutex_);
    return samples_.size();
  }

 private:
  mutable MonitoredMutex mutex_;
  std::vector<Sample> samples_;
};

// Receives from a protocol's Errors in a task of its own, as the board layer does.
class ErrorCollector {
 public:
  explicit ErrorCollector(Receiver<Error> errors) : errors_(std::move(errors)) {
    task_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto e = errors_.ReceiveFor(100ms)) {
          MonitoredLock guard(mutex_);
          received_.push_back(e->Message());
        }
      }
    });
  }

  // Waits for the first error.
  std::optional<std::string> First(std::chrono::milliseconds timeout = thraxel::testing::kHangLimit) const {
    std::optional<std::string> first;
    thraxel::testing::Eventually(
        [&] {
          MonitoredLock guard(mutex_);
          if (!received_.empty()) first = received_.front();
          return first.has_value();
        },
        timeout);
    return first;
  }
  std::vector<std::string> All() const {
    MonitoredLock guard(mutex_);
    return received_;
  }

 private:
  Receiver<Error> errors_;
  mutable MonitoredMutex mutex_;
  std::vector<std::string> received_;
  std::jthread task_;
};

using thraxel::testing::Eventually;
using thraxel::testing::kHangLimit;

// True when the watcher returns from Next within the time (a new watcher
// returns at once: consume that first).
inline bool Notified(observer::Watcher& watcher, std::chrono::milliseconds timeout) {
  std::atomic<bool> done{false};
  std::jthread next([&] {
    watcher.Next();
    done = true;
  });
  const bool in = Eventually([&] { return done.load(); }, timeout);
  if (!in) watcher.Close();
  return in;
}

// Connects and starts the stream, as a finished synchronisation run does.
inline void ConnectAndStream(EmulatedBoard& b) {
  ASSERT_TRUE(b.protocol);
  ASSERT_TRUE(b.protocol->Initialize().ok());
  b.protocol->SyncAllDone();
  ASSERT_TRUE(Eventually([&] { return b.protocol->DataStreaming(); }));
}

}  // namespace thraxel::gen2::testing
