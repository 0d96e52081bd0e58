#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "managers/core/io/board.h"
#include "managers/core/io/events.h"
#include "managers/core/io/worker.h"
#include "managers/core/transformations/manager.h"
#include "services/config/service.h"
#include "services/recording/service.h"
#include "services/signal/service.h"

// Services on a temporary user-data folder for the core I/O tests, and small
// collaborators that record what they are told.
namespace thraxel::core::testing {

using namespace std::chrono_literals;

// Waits until `condition` holds; the limit only catches a hang.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "thraxel-io-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Counts what the board reports; can be made to hold every report until
// released (a consumer that does not keep up).
class RecordingSink final : public ChangeSink {
 public:
  void InputChanged(InputPtr) override {
    Hold();
    ++inputs;
  }
  void OutputChanged(OutputPtr) override {
    Hold();
    ++outputs;
  }
  void ClearActionSequenceRequested() override { ++clearRequests; }

  void Block() {
    std::lock_guard lock(mutex_);
    blocked_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      blocked_ = false;
    }
    cv_.notify_all();
  }
  bool Holding() const { return holding_.load(); }

  std::atomic<int> inputs{0};
  std::atomic<int> outputs{0};
  std::atomic<int> clearRequests{0};

 private:
  void Hold() {
    std::unique_lock lock(mutex_);
    holding_ = blocked_;
    cv_.wait(lock, [&] { return !blocked_; });
    holding_ = false;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool blocked_ = false;
  std::atomic<bool> holding_{false};
};

class RecordingIoListener final : public IoListener {
 public:
  void InputCreated(InputPtr) override { ++inputs; }
  void OutputCreated(OutputPtr) override { ++outputs; }
  std::atomic<int> inputs{0};
  std::atomic<int> outputs{0};
};

class RecordingTransformations final : public TransformationsManager {
 public:
  void InputCreated(const resources::InputID& id, resources::SignalID rawSignalID) override {
    std::lock_guard lock(mutex_);
    created.push_back({id, rawSignalID});
  }
  std::vector<Transformation> ListInputTransformations(bool) override { return {}; }
  Status SetInputTransformations(const std::vector<config::Transformation>&, bool) override { return OkStatus(); }
  Status LoadZelkorTransformation(const std::string&) override { return OkStatus(); }
  std::shared_ptr<observer::Watcher> WatchTransformations() override { return observer_->Watch(10, "t"); }

  std::vector<std::pair<resources::InputID, resources::SignalID>> Created() {
    std::lock_guard lock(mutex_);
    return created;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<resources::InputID, resources::SignalID>> created;
  std::shared_ptr<observer::Observable> observer_ = observer::NewObservable();
};

// Lets the worker finish what the objects of a test left to it (closing,
// saving) before the test's folder goes away.
inline void SettleWorker() {
  Worker::Shared().Fence();
  Worker::Shared().Fence();  // steps queued by the first round's changes
}

// The services a core board works with, on one user-data folder.
struct Services {
  explicit Services(const std::string& userPath) {
    signals = signal::NewService();
    config = config::NewService(userPath);
    auto t = recording::NewService(userPath);
    EXPECT_TRUE(t.ok()) << t.Message();
    if (t.ok()) tests = std::move(t).value();
  }

  BoardCollaborators Collaborators() {
    BoardCollaborators c;
    c.signals = signals;
    c.config = config;
    c.tests = tests;
    c.transformations = transformations;
    c.powertrains = powertrains;
    c.changes = changes;
    return c;
  }

  std::shared_ptr<signal::Service> signals;
  std::shared_ptr<config::Service> config;
  std::shared_ptr<recording::Service> tests;
  std::shared_ptr<RecordingTransformations> transformations = std::make_shared<RecordingTransformations>();
  std::shared_ptr<RecordingIoListener> powertrains = std::make_shared<RecordingIoListener>();
  std::shared_ptr<RecordingSink> changes = std::make_shared<RecordingSink>();
};

}  // namespace thraxel::core::testing
