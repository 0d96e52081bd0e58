/*
 * An in-memory hardware::Board for core tests. It is built from a handshake, with one FakeOutput
 * per listed output on its first protocol. The test drives it with SetReady, Reconnect and Write,
 * and reads back what the core sent through SentTargets and BoardOutput. Each change notifies the
 * board's or output's observer, which is how the core board learns of it. Until SetReady(true),
 * protocol and target changes get a not-ready error; the other Board methods give fixed idle
 * answers. Each class guards its state with its own mutex and notifies only after releasing it.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "resources/observer/observable.h"
#include "services/hardware/board.h"
#include "services/hardware/protocol/handshake.h"
#include "services/hardware/protocol/input_stream.h"
#include "services/hardware/protocol/output.h"

// A hardware board the test steers: readiness, handshake and the outputs'
// protocols, with the targets and protocols it was sent.
namespace thraxel::core::testing {

class FakeOutput final : public protocol::Output {
 public:
  // Starts inactive at the protocol's default value.
  FakeOutput(protocol::OutputID id, protocol::OutputProtocolType protocol, float defaultValue)
      : protocol_(protocol), target_(protocol::NewOutputTarget(id, false, defaultValue, 0)) {}

  protocol::OutputProtocolType Protocol() const override {
    std::lock_guard lock(mutex_);
    return protocol_;
  }
  protocol::OutputTargetPtr Target() const override {
    std::lock_guard lock(mutex_);
    return target_;
  }
  std::shared_ptr<observer::Watcher> Watch() override { return observer_->Watch(0, "fakeOutput"); }

  // The lock is released before Updated, so a watcher that reads Protocol() or Target() back on
  // this thread does not wait on it.
  void Set(protocol::OutputProtocolType protocol) {
    {
      std::lock_guard lock(mutex_);
      protocol_ = protocol;
    }
    observer_->Updated();
  }
  void Set(protocol::OutputTargetPtr target) {
    {
      std::lock_guard lock(mutex_);
      target_ = std::move(target);
    }
    observer_->Updated();
  }

 private:
  // mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  protocol::OutputProtocolType protocol_;
  protocol::OutputTargetPtr target_;
  std::shared_ptr<observer::Observable> observer_ = observer::NewObservable();
};

class FakeBoard final : public hardware::Board {
 public:
  // Each output in the handshake must list at least one protocol, since the first is taken with
  // front().
  explicit FakeBoard(std::string path, protocol::HandshakePtr handshake)
      : path_(std::move(path)), handshake_(std::move(handshake)) {
    std::lock_guard lock(mutex_);
    for (const auto& o : handshake_->Outputs()) {
      const protocol::OutputProtocolDefinitionPtr first = o->SupportedProtocols().front();
      outputs_[o->ID()] = std::make_shared<FakeOutput>(o->ID(), first->Type(), first->Default());
    }
  }

  void SetReady(bool ready) {
    {
      std::lock_guard lock(mutex_);
      ready_ = ready;
    }
    observer_->Updated();
  }
  // A new connection that the core sees only once it is ready again: a new
  // handshake and no sinks.
  void Reconnect(protocol::HandshakePtr handshake) {
    {
      std::lock_guard lock(mutex_);
      handshake_ = std::move(handshake);
      // Until the core registers new sinks, Write drops every sample.
      sinks_.clear();
    }
    observer_->Updated();
  }
  // Writes one sample to the sink registered for input `number`.
  void Write(protocol::InputID number, resources::TimePoint time, float value) {
    // The sink is copied out under the lock and written outside it, so the core's handling of the
    // sample never runs with the board mutex held; an input with no sink drops the sample.
    std::shared_ptr<protocol::InputStream> sink;
    {
      std::lock_guard lock(mutex_);
      auto found = sinks_.find(number);
      if (found == sinks_.end()) return;
      sink = found->second;
    }
    sink->Write(time, true, value);
  }
  std::shared_ptr<FakeOutput> BoardOutput(protocol::OutputID id) {
    std::lock_guard lock(mutex_);
    // at() throws std::out_of_range for an id the handshake did not list.
    return outputs_.at(id);
  }
  std::vector<protocol::OutputTargetPtr> SentTargets() {
    std::lock_guard lock(mutex_);
    // A copy, in send order.
    return sent_;
  }

  // Accepted whether or not the board is ready, replacing any earlier sink for the id.
  Status SetInputListener(protocol::InputID id, std::shared_ptr<protocol::InputStream> sink) override {
    std::lock_guard lock(mutex_);
    sinks_[id] = std::move(sink);
    return OkStatus();
  }
  Status SetOutputProtocol(protocol::OutputID id, protocol::OutputProtocolType type) override {
    std::shared_ptr<FakeOutput> output;
    {
      std::lock_guard lock(mutex_);
      // Readiness is checked first, so a not-ready board refuses even ids it has.
      if (!ready_) return NotReady("SetOutputProtocol");
      output = outputs_.at(id);
    }
    output->Set(type);
    return OkStatus();
  }
  Status SetOutputTarget(protocol::OutputTargetPtr target) override {
    std::shared_ptr<FakeOutput> output;
    {
      std::lock_guard lock(mutex_);
      if (!ready_) return NotReady("SetOutputTarget");
      // Recorded before the output changes, so SentTargets lists every target sent while ready.
      sent_.push_back(target);
      output = outputs_.at(target->OutputID());
    }
    output->Set(target);
    return OkStatus();
  }
  std::shared_ptr<protocol::Output> Output(protocol::OutputID id) override {
    std::lock_guard lock(mutex_);
    auto found = outputs_.find(id);
    // Unlike BoardOutput, an unknown id gives nullptr.
    return found == outputs_.end() ? nullptr : found->second;
  }
  bool Ready() override {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  // The exact opposite of Ready.
  bool Disconnected() override { return !Ready(); }
  protocol::HandshakePtr Handshake() override {
    std::lock_guard lock(mutex_);
    return handshake_;
  }
  std::string Path() override { return path_; }
  std::shared_ptr<observer::Watcher> Watch() override { return observer_->Watch(0, "hardwareBoard"); }

  // Fixed answers from here on: never busy, always synchronized, no errors or faults, and every
  // command succeeds without effect.
  bool Busy() override { return false; }
  Status ClearBoardParameters() override { return OkStatus(); }
  Status ClearOutputTargetSequence() override { return OkStatus(); }
  bool Connecting() override { return false; }
  std::string ConnectionError() override { return ""; }
  std::vector<int> FaultCodes() override { return {}; }
  std::string FirmwareFlashError() override { return ""; }
  bool FirmwareFlashing() override { return false; }
  Status FlashFirmware(const std::string&, hardware::FlashProtocol) override { return OkStatus(); }
  Result<std::vector<protocol::BoardParameter>> GetBoardParameters() override {
    return std::vector<protocol::BoardParameter>{};
  }
  Status Identify() override { return OkStatus(); }
  bool LimitSwitchState() override { return false; }
  Status Reset() override { return OkStatus(); }
  std::string RuntimeError() override { return ""; }
  Status SetBoardParameter(protocol::BoardParameter) override { return OkStatus(); }
  Status SetOutputTargetSequence(std::vector<protocol::TimedOutputTargetPtr>) override { return OkStatus(); }
  std::optional<Error> SynchronisationError() override { return std::nullopt; }
  bool Synchronized() override { return true; }
  bool Synchronizing() override { return false; }

 private:
  Error NotReady(const char* operation) const {
    // The output tests expect this exact text, built from the path.
    return Error(path_ + ": cannot " + operation + " because there is no protocol set.");
  }

  const std::string path_;
  std::shared_ptr<observer::Observable> observer_ = observer::NewObservable();
  std::mutex mutex_;
  protocol::HandshakePtr handshake_;
  // Starts not ready; only SetReady changes it.
  bool ready_ = false;
  std::map<protocol::InputID, std::shared_ptr<protocol::InputStream>> sinks_;
  std::map<protocol::OutputID, std::shared_ptr<FakeOutput>> outputs_;
  // Never cleared, not even by Reconnect.
  std::vector<protocol::OutputTargetPtr> sent_;
};

}  // namespace thraxel::core::testing
