/*
 * Test doubles for a core input and a core output. Each reports a fixed board, number and type,
 * accepts every setter without effect, and returns null or empty for its definition, signals and
 * links. Each owns its own observable, and Watch hands out watchers on it. Close sets an atomic
 * closed flag and then notifies that observable. Tests hand these fakes to the code under test and
 * call Close to simulate a board going away.
 */
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "benchmark/benchmark.pb.h"
#include "managers/core/io/input.h"
#include "managers/core/io/output.h"
#include "resources/observer/observable.h"

namespace thraxel::testing {

// A core input with a type and an identifier; it can be closed.
class FakeInput final : public core::Input {
 public:
  // The board and number form the identifier. The type cannot change afterwards, so a different
  // type needs a new fake.
  FakeInput(std::string board, int64_t number, resources::InputType type)
      : id_{std::move(board), resources::InputNumber(number)}, type_(type) {}

  // The flag is set before watchers are notified, so a watcher reacting to the update already
  // reads IsClosed as true.
  void Close() {
    closed_ = true;
    observable_->Updated();
  }

  resources::InputID ID() const override { return id_; }
  // Null definition and null signals: code reading these from a fake receives nothing to use.
  protocol::InputDefinitionPtr Definition() const override { return nullptr; }
  resources::InputType Type() const override { return type_; }
  core::InputCapabilities Capabilities() const override { return {}; }
  std::shared_ptr<signal::Signal> UserSignal() const override { return nullptr; }
  std::shared_ptr<signal::Signal> RawSignal() const override { return nullptr; }
  float TareOffset() const override { return 0; }
  bool Reversed() const override { return false; }
  int32_t Divider() const override { return 1; }
  std::string Alias() const override { return ""; }
  bool Enabled() const override { return true; }
  bool IsClosed() const override { return closed_; }
  // Every setter reports success but changes nothing. For example, after SetEnabled(false),
  // Enabled still returns true.
  Status SetEnabled(bool) override { return OkStatus(); }
  Status SetReversed(bool) override { return OkStatus(); }
  Status SetIntegerDivider(int32_t) override { return OkStatus(); }
  Status SetAlias(const std::string&) override { return OkStatus(); }
  Status SetUserMin(float) override { return OkStatus(); }
  Status SetUserMax(float) override { return OkStatus(); }
  Status SetHasUserMin(bool) override { return OkStatus(); }
  Status SetHasUserMax(bool) override { return OkStatus(); }
  // Taring always fails, and the callback runs before Tare returns, on the caller's thread.
  void Tare(std::function<void(Status)> done) override { done(Error("not in this test")); }
  // Only Close notifies this observable, so these watchers fire only on closing.
  std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) override {
    return observable_->Watch(maxRate, alias);
  }
  ::benchmark::Input SnapshotRecord() const override { return {}; }

 private:
  const resources::InputID id_;
  const resources::InputType type_;
  // Atomic, so Close and IsClosed may run on different threads without a data race.
  std::atomic<bool> closed_{false};
  const std::shared_ptr<observer::Observable> observable_ = observer::NewObservable();
};

// A core output with a type and an identifier; it can be closed, which its
// watchers are told.
class FakeOutput final : public core::Output {
 public:
  // Same identity scheme as FakeInput, with the number converted to a protocol output ID.
  FakeOutput(std::string board, int64_t number, protocol::OutputType type)
      : id_{std::move(board), protocol::OutputID(number)}, type_(type) {}

  // Same order as FakeInput::Close: the flag is set first, then watchers are told.
  void Close() {
    closed_ = true;
    observable_->Updated();
  }

  core::OutputID ID() const override { return id_; }
  protocol::OutputDefinitionPtr Definition() const override { return nullptr; }
  protocol::OutputType Type() const override { return type_; }
  core::InputPtr LinkedInput() const override { return nullptr; }
  // The protocol is fixed at standard 50 Hz PWM, and SetOutputProtocol does not alter it.
  protocol::OutputProtocolType Protocol() const override { return protocol::OutputProtocolType::StandardPwm50Hz; }
  protocol::OutputTargetPtr Target() const override { return nullptr; }
  protocol::OutputTargetPtr Cutoff() const override { return nullptr; }
  float UserMin() const override { return 0; }
  float UserMax() const override { return 0; }
  std::string Alias() const override { return ""; }
  bool IsClosed() const override { return closed_; }
  // Never activated, whatever targets are set.
  bool Activated() const override { return false; }
  Status SetOutputTarget(bool, float, float) override { return OkStatus(); }
  Status SetCutoff(bool, float, float) override { return OkStatus(); }
  Status SetUserRange(float, float) override { return OkStatus(); }
  Status SetOutputProtocol(protocol::OutputProtocolType) override { return OkStatus(); }
  Status SetAlias(const std::string&) override { return OkStatus(); }
  std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) override {
    return observable_->Watch(maxRate, alias);
  }
  ::benchmark::Output SnapshotRecord() const override { return {}; }

 private:
  const core::OutputID id_;
  const protocol::OutputType type_;
  std::atomic<bool> closed_{false};
  const std::shared_ptr<observer::Observable> observable_ = observer::NewObservable();
};

}  // namespace thraxel::testing
