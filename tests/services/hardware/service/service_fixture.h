#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "resources/monitored_mutex.h"
#include "services/hardware/protocol/gen2/gen2_protocol.h"
#include "services/hardware/protocol/input_stream.h"
#include "services/hardware/serial/port_lister.h"
#include "services/hardware/service.h"
#include "support/eventually.h"
#include "support/temp_folder.h"
#include "tools/gen2-board-emulator/emulator.h"

// Helpers for the hardware service tests: a port list the test controls, gen2
// connections with short pauses, emulated boards on pseudo-terminals behind
// symbolic links (so that a board that vanishes comes back under its name).
namespace thraxel::hardware::testing {

using namespace std::chrono_literals;

// A port list the test sets; it can also fail.
class FakeLister final : public serial::PortLister {
 public:
  void Set(std::vector<std::string> ports) {
    std::lock_guard lock(mutex_);
    ports_ = std::move(ports);
  }
  void Add(const std::string& port) {
    std::lock_guard lock(mutex_);
    ports_.push_back(port);
  }
  void Remove(const std::string& port) {
    std::lock_guard lock(mutex_);
    std::erase(ports_, port);
  }
  void Fail(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }
  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Result<std::vector<std::string>> ListPorts() override {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failure_) return Error(*failure_);
    return ports_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ports_;
  std::optional<std::string> failure_;
  int calls_ = 0;
};

// gen2 connections with the protocol's answer time limits but short pauses.
inline gen2::Gen2Options FastGen2() {
  gen2::Gen2Options o;
  o.handler.closeSettleTime = 0ms;
  o.openSettleTime = 20ms;
  o.streamSilence = 250ms;
  o.streamStartDelay = 50ms;
  o.heartbeatPeriod = 200ms;
  o.resetWait = 50ms;
  // Room for a loaded machine over the 200 ms for which the emulator is deaf
  // after a restart.
  o.bootloaderJumpWait = 1000ms;
  o.flashResetWait = 1000ms;
  return o;
}

inline ProtocolFactories FastGen2Factories() {
  ProtocolFactories f = DefaultProtocolFactories();
  f.serial = [](const std::string& path) -> Result<protocol::ProtocolPtr> {
    return gen2::NewGen2Protocol(path, FastGen2());
  };
  return f;
}

using thraxel::testing::Eventually;
using thraxel::testing::kHangLimit;

inline BoardPtr FindBoard(Service& s, const std::string& path) {
  for (auto& b : s.Boards()) {
    if (b->Path() == path) return b;
  }
  return nullptr;
}

// Waits for the board of that path to exist.
inline BoardPtr WaitBoard(Service& s, const std::string& path, std::chrono::milliseconds timeout = kHangLimit) {
  BoardPtr found;
  Eventually([&] { return (found = FindBoard(s, path)) != nullptr; }, timeout);
  return found;
}

// A temporary folder for the boards' links.
class LinkFolder {
 public:
  std::string Link(const std::string& name) const { return folder_.File(name); }

 private:
  thraxel::testing::TempFolder folder_{"thraxel-hw"};
};

// The default emulated board behind the link `link`, with a clock that runs
// `clockOffsetUs` away from the host's before synchronisation.
inline std::unique_ptr<emulator::Emulator> StartBoard(const std::string& link, int64_t clockOffsetUs = 0,
                                                      uint32_t serial = 0x00E40001) {
  emulator::BoardConfig c = emulator::DefaultBoardConfig();
  c.clockOffsetUs = clockOffsetUs;
  c.serialNumber = serial;
  auto emu = emulator::Emulator::Start(std::move(c), {.device = "", .link = link});
  EXPECT_TRUE(emu.ok()) << emu.Message();
  if (!emu.ok()) return nullptr;
  return std::move(emu).value();
}

// Keeps the samples of one input with the wall-clock time they arrived at.
class TimedSink final : public protocol::InputStream {
 public:
  struct Sample {
    resources::TimePoint time;
    resources::TimePoint arrived;
  };

  void Write(resources::TimePoint time, bool /*active*/, float /*value*/) override {
    MonitoredLock guard(mutex_);
    samples_.push_back(
        {time, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())});
  }
  std::size_t Count() const {
    MonitoredLock guard(mutex_);
    return samples_.size();
  }
  std::optional<Sample> Last() const {
    MonitoredLock guard(mutex_);
    if (samples_.empty()) return std::nullopt;
    return samples_.back();
  }

 private:
  mutable MonitoredMutex mutex_;
  std::vector<Sample> samples_;
};

}  // namespace thraxel::hardware::testing
