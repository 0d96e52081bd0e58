#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "managers/core/manager/manager_impl.h"
#include "managers/core/manager/new_manager.h"

namespace thraxel::core::testing {

using namespace std::chrono_literals;

// A generous limit for a hang, never a speed requirement.
inline constexpr auto kHang = std::chrono::seconds(20);

// Waits until `done` holds; false after kHang.
template <typename Pred>
bool Eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A manager over fakes, with its periodic tasks off (tests run the passes
// themselves) and its clock in the test's hands.
class Rig {
 public:
  static constexpr int64_t kStartSeconds = 1700000000;

  // `present`: boards the hardware service lists before the manager starts.
  explicit Rig(bool checkOnFuseTrip = false, const std::vector<std::string>& present = {}) {
    for (const std::string& path : present) {
      startsReady_[path] = true;
      hardware->boards.push_back(std::make_shared<fakes::HardwareBoard>(path));
    }
    ManagerOptions options;
    options.hardware = hardware;
    options.signals = signals;
    options.tests = tests;
    options.transformations = transformations;
    options.newBoard = [this](hardware::BoardPtr hw, BoardCollaborators collaborators) -> BoardPtr {
      std::lock_guard lock(mutex_);
      auto board = std::make_shared<fakes::CoreBoard>(std::dynamic_pointer_cast<fakes::HardwareBoard>(hw),
                                                      startsReady_[hw->Path()]);
      sink_ = collaborators.changes;
      boards_[hw->Path()] = board;
      ++boardsMade;
      return board;
    };
    options.developerPassword = [] { return std::string("s3cret"); };
    options.now = [this] { return Now(); };
    options.pollPeriod = 0ms;
    options.checkOnFuseTrip = checkOnFuseTrip;
    options.externalWaitLimit = 200ms;
    manager = std::dynamic_pointer_cast<ManagerImpl>(NewManager(std::move(options)));
  }

  ~Rig() { manager.reset(); }

  resources::TimePoint Now() const { return resources::TimePoint(std::chrono::nanoseconds(nowNs.load())); }
  void Advance(std::chrono::nanoseconds d) { nowNs += d.count(); }

  // Announces a board and returns its core board once the manager has
  // registered it and its follower has seen it (ready or not).
  std::shared_ptr<fakes::CoreBoard> AddBoard(const std::string& path, bool ready = true) {
    auto listener = manager->WatchBoards();
    {
      std::lock_guard lock(mutex_);
      startsReady_[path] = ready;
    }
    hardware->AddAndAnnounce(std::make_shared<fakes::HardwareBoard>(path));
    // The watch has the board once its follower has handled it (and queued a
    // cutoff for it becoming ready).
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < deadline) {
      auto value = listener->Stream().ReceiveFor(100ms);
      if (value && (*value)->Path() == path) break;
    }
    manager->WaitForCutoffWorker();
    auto board = Core(path);
    EXPECT_NE(board, nullptr);
    return board;
  }

  // An output of `board` driven to `value` (active), with cutoff target 0.
  std::shared_ptr<fakes::Output> AddDrivenOutput(const std::shared_ptr<fakes::CoreBoard>& board, int number,
                                                 float value) {
    auto output = std::make_shared<fakes::Output>(OutputID{board->Path(), protocol::OutputID(number)}, Sink());
    output->SetCutoffTarget(false, 0);
    output->Drive(true, value);
    board->Add(output);
    return output;
  }

  std::shared_ptr<fakes::CoreBoard> Core(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = boards_.find(path);
    return it == boards_.end() ? nullptr : it->second;
  }
  std::shared_ptr<ChangeSink> Sink() {
    std::lock_guard lock(mutex_);
    return sink_;
  }

  // A signal whose user maximum is 10: a sample of 20 trips its fuse.
  std::shared_ptr<signal::Signal> LimitedSignal() {
    auto signal = signals->NewSignal(false, false);
    signal->SetUserMax(10);
    signal->SetHasUserMax(true);
    return signal;
  }
  void WriteSample(const std::shared_ptr<signal::Signal>& signal, float value) {
    sampleTime_ += 1ms;
    signal->Write(resources::TimePoint(std::chrono::seconds(kStartSeconds)) + sampleTime_, true, value);
  }

  std::atomic<int64_t> nowNs{kStartSeconds * 1000000000LL};
  std::atomic<int> boardsMade{0};
  std::shared_ptr<fakes::HardwareService> hardware = std::make_shared<fakes::HardwareService>();
  std::shared_ptr<signal::Service> signals = signal::NewService();
  std::shared_ptr<fakes::TestService> tests = std::make_shared<fakes::TestService>();
  std::shared_ptr<fakes::Transformations> transformations = std::make_shared<fakes::Transformations>();
  std::shared_ptr<ManagerImpl> manager;

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<fakes::CoreBoard>> boards_;
  std::shared_ptr<ChangeSink> sink_;
  std::map<std::string, bool> startsReady_;
  std::chrono::nanoseconds sampleTime_{0};
};

}  // namespace thraxel::core::testing
