/*
 * Test fixture for the powertrains manager. It wires the manager to the real transformations
 * manager, wrapped to record internal lists, a real configuration service in a temporary folder, a
 * real signal service, and fake hardware and test services. Tests register fake inputs and outputs
 * through AddInput and AddOutput; the fixture remembers which outputs were added, to answer the
 * manager's outputExists callback, and which powertrains the manager reported as changed. Members
 * are declared so that dir_ exists before config_ uses its path, and all services exist before the
 * constructor body wires them together.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "io_fakes.h"
#include "managers/core/powertrains/manager.h"
#include "managers/core/transformations/fakes.h"
#include "managers/core/transformations/manager.h"
#include "support/temp_folder.h"

namespace thraxel::testing {

// The real transformations manager; every internal list handed to it is kept,
// in the order it arrived.
class RecordingTransformations final : public core::TransformationsManager {
 public:
  // Every call is forwarded to the wrapped manager.
  explicit RecordingTransformations(std::shared_ptr<core::TransformationsManager> inner) : inner_(std::move(inner)) {}

  std::vector<std::vector<std::string>> InternalLists() const {
    std::lock_guard lock(mutex_);
    return lists_;
  }

  void InputCreated(const resources::InputID& id, resources::SignalID raw) override { inner_->InputCreated(id, raw); }
  std::vector<core::Transformation> ListInputTransformations(bool internal) override {
    return inner_->ListInputTransformations(internal);
  }
  Status SetInputTransformations(const std::vector<config::Transformation>& list, bool internal) override {
    // The lock is held across the forwarded call, so the recorded order matches the order of the
    // calls.
    std::lock_guard lock(mutex_);
    // Only internal lists are recorded, as their IDs, and before forwarding, so a list the wrapped
    // manager refuses is still recorded.
    if (internal) {
      std::vector<std::string> ids;
      for (const auto& t : list) ids.push_back(t.ID());
      lists_.push_back(std::move(ids));
    }
    return inner_->SetInputTransformations(list, internal);
  }
  Status LoadZelkorTransformation(const std::string& id) override { return inner_->LoadZelkorTransformation(id); }
  std::shared_ptr<observer::Watcher> WatchTransformations() override { return inner_->WatchTransformations(); }

 private:
  std::shared_ptr<core::TransformationsManager> inner_;
  // Mutable, so that the const InternalLists can lock it.
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> lists_;
};

// Polls until `done` holds; false after a generous limit (a hang).
inline bool Eventually(const std::function<bool()>& done) {
  // Polls every 2 ms for up to 20 s.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline resources::SignalSource SourceOf(const core::InputPtr& input) {
  // Builds the source naming the input, with std::nullopt as the second argument; the result is
  // dereferenced unchecked.
  return *resources::NewSignalSource(input->ID(), std::nullopt);
}

// The powertrains against the real transformations manager and configuration
// service (in a temporary folder), and a real test snapshot.
class PowertrainsFixture : public ::testing::Test {
 protected:
  PowertrainsFixture() {
    core::TransformationsOptions options;
    options.evaluationPeriod = std::chrono::milliseconds(0);
    transformations_ = std::make_shared<RecordingTransformations>(
        core::NewTransformationsManager(config_, hardware_, signals_, tests_, options));
    core::PowertrainsOptions po;
    po.changed = [this](core::PowertrainPtr pt) {
      std::lock_guard lock(changedMutex_);
      // The IDs go into a set, so repeated reports count once; Changed only checks presence.
      changed_.insert(pt->ID());
    };
    po.outputExists = [this](const core::OutputID& id) {
      std::lock_guard lock(outputsMutex_);
      // The key is "board/number", the same form that AddOutput inserts.
      return knownOutputs_.count(id.BoardID + "/" + std::to_string(id.OutputID.Value())) > 0;
    };
    manager_ = core::NewPowertrainsManager(signals_, config_, tests_, transformations_, po);
  }

  std::shared_ptr<FakeInput> AddInput(const std::string& board, int64_t n, resources::InputType type) {
    auto input = std::make_shared<FakeInput>(board, n, type);
    manager_->InputCreated(input);
    return input;
  }
  std::shared_ptr<FakeOutput> AddOutput(const std::string& board, int64_t n, protocol::OutputType type) {
    auto output = std::make_shared<FakeOutput>(board, n, type);
    {
      std::lock_guard lock(outputsMutex_);
      // The output is marked as existing before OutputCreated, so outputExists already answers
      // true during that call.
      knownOutputs_.insert(board + "/" + std::to_string(n));
    }
    manager_->OutputCreated(output);
    return output;
  }

  // The Result is dereferenced unchecked, so the powertrain must exist.
  core::PowertrainPtr Pt(core::PowertrainID id) { return *manager_->Powertrain(id); }

  std::vector<std::string> InternalIDs() {
    std::vector<std::string> ids;
    // Asks the transformations manager for its current internal list, whereas InternalLists gives
    // the history of lists set.
    for (const auto& t : transformations_->ListInputTransformations(true)) ids.push_back(t.ID());
    return ids;
  }

  std::optional<::benchmark::Powertrain> SnapshotOf(core::PowertrainID id) {
    const ::benchmark::System system = tests_->System()->Snapshot();
    for (const auto& p : system.powertrains()) {
      // Looks the powertrain up in a fresh system snapshot; std::nullopt when it is absent.
      if (p.id() == id) return p;
    }
    return std::nullopt;
  }

  bool Changed(core::PowertrainID id) {
    std::lock_guard lock(changedMutex_);
    return changed_.count(id) > 0;
  }

  testing::TempFolder dir_{"thraxel-powertrains-"};
  std::shared_ptr<config::Service> config_ = config::NewService(dir_.Path().string());
  std::shared_ptr<signal::Service> signals_ = signal::NewService();
  std::shared_ptr<NoBoards> hardware_ = std::make_shared<NoBoards>();
  std::shared_ptr<SnapshotOnly> tests_ = std::make_shared<SnapshotOnly>();
  std::shared_ptr<RecordingTransformations> transformations_;

  std::mutex changedMutex_;
  std::set<core::PowertrainID> changed_;
  std::mutex outputsMutex_;
  std::set<std::string> knownOutputs_;

  std::shared_ptr<core::PowertrainsManager> manager_;
};

}  // namespace thraxel::testing
