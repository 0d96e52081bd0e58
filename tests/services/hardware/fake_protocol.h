#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "resources/channel.h"
#include "resources/observer/observable.h"
#include "services/hardware/protocol/protocol.h"
#include "services/hardware/protocol_factories.h"

namespace thraxel::hardware::testing {

// A gate an operation waits at while it is held.
class Gate {
 public:
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  // True once a task waits at the gate.
  bool Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.wait(lock, [&] { return !held_; });
    --waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

// A serial board protocol that behaves as the contract asks of gen2: it has no
// handshake until an Initialize succeeds and none after Close, Reset and
// FlashFirmware close the connection, and it synchronises. Tests steer it:
// hold or fail its slow operations, hand the board run-time errors.
class FakeProtocol final : public protocol::Protocol {
 public:
  explicit FakeProtocol(std::string path)
      : path_(std::move(path)), errors_(std::make_shared<Channel<Error>>(0)), observer_(observer::NewObservable()) {}

  Gate initializeGate;
  Gate flashGate;
  Gate resetGate;

  void FailInitializeWith(std::optional<std::string> message) { Set(initializeFailure_, std::move(message)); }
  void FailResetWith(std::optional<std::string> message) { Set(resetFailure_, std::move(message)); }
  void FailFlashWith(std::optional<std::string> message) { Set(flashFailure_, std::move(message)); }
  // Refuses the image before the board is addressed: the connection stays.
  void RefuseFlashWith(std::optional<std::string> message) { Set(flashRefusal_, std::move(message)); }
  void SetSyncSupported(bool supported) { syncSupported_ = supported; }

  // Offers a run-time error as a hand-over; true when the board took it.
  bool SendError(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    return errors_->SendFor(Error(text), wait);
  }
  // Offers a run-time error without waiting, as gen2 does; false when nobody
  // listens.
  bool OfferError(const std::string& text) { return errors_->TrySend(Error(text)); }
  // A change of the protocol's state (limit switch, fault codes...).
  void Notify() { observer_->Updated(); }

  int InitializeCalls() const { return initializeCalls_; }
  int CloseCalls() const { return closeCalls_; }
  int ResetCalls() const { return resetCalls_; }
  int FlashCalls() const { return flashCalls_; }
  int IdentifyCalls() const { return identifyCalls_; }
  // Size of the image of the last flash; -1 for the protocol's own firmware.
  int64_t LastImageSize() const { return lastImageSize_; }
  bool Connected() {
    std::lock_guard lock(mutex_);
    return hs_ != nullptr;
  }

  Status ClearBoardParameters() override { return OkStatus(); }
  Status ClearOutputTargetSequence() override { return OkStatus(); }
  void Close() override {
    ++closeCalls_;
    {
      std::lock_guard lock(mutex_);
      hs_ = nullptr;
    }
    observer_->Updated();
  }
  bool DataStreaming() override { return Connected(); }
  Receiver<Error> Errors() override { return Receiver<Error>(errors_); }
  std::vector<int> FaultCodes() override { return {7}; }
  Status FlashFirmware(std::optional<std::vector<uint8_t>> image) override {
    ++flashCalls_;
    lastImageSize_ = image ? static_cast<int64_t>(image->size()) : -1;
    if (auto refusal = get(flashRefusal_)) return Error(*refusal);
    flashGate.Pass();
    Close();
    if (auto failure = get(flashFailure_)) return Error(*failure);
    return OkStatus();
  }
  Result<std::vector<protocol::BoardParameter>> GetBoardParameters() override {
    return std::vector<protocol::BoardParameter>{{1, 2}};
  }
  protocol::HandshakePtr Handshake() override {
    std::lock_guard lock(mutex_);
    return hs_;
  }
  Status Identify() override {
    ++identifyCalls_;
    return OkStatus();
  }
  Status Initialize() override {
    ++initializeCalls_;
    initializeGate.Pass();
    if (auto failure = get(initializeFailure_)) return Error(*failure);
    std::lock_guard lock(mutex_);
    hs_ = protocol::NewHandshake({.displayName = "Fake board",
                                  .expectedFirmwareVersion = "1.0.0",
                                  .firmwareVersion = "1.0.0",
                                  .modelNumber = "F1",
                                  .serialNumber = "0001",
                                  .inputs = {},
                                  .outputs = {},
                                  .inputGroups = {}});
    return OkStatus();
  }
  bool LimitSwitchState() override { return true; }
  std::shared_ptr<protocol::Output> Output(protocol::OutputID) override { return nullptr; }
  std::string Path() override { return path_; }
  Status Reset() override {
    ++resetCalls_;
    resetGate.Pass();
    if (auto failure = get(resetFailure_)) return Error(*failure);
    Close();
    return OkStatus();
  }
  Status SetBoardParameter(protocol::BoardParameter) override { return OkStatus(); }
  void SetInputListener(protocol::InputID, std::shared_ptr<protocol::InputStream>) override {}
  Status SetOutputProtocol(protocol::OutputID, protocol::OutputProtocolType) override {
    return Error("could not find output");
  }
  Status SetOutputTarget(protocol::OutputTargetPtr) override { return Error("could not find output"); }
  Status SetOutputTargetSequence(std::vector<protocol::TimedOutputTargetPtr>) override { return OkStatus(); }
  void SyncAllDone() override {}
  Status SyncClear() override { return OkStatus(); }
  bool SyncNeeded() override { return false; }
  Receiver<Status> SyncSetTime(bool, resources::TimePoint) override {
    auto result = std::make_shared<Channel<Status>>(1);
    result->TrySend(OkStatus());
    return Receiver<Status>(result);
  }
  bool SyncSupported() override { return syncSupported_; }
  std::shared_ptr<observer::Watcher> Watch() override { return observer_->Watch(10, "fake_protocol"); }

 private:
  void Set(std::optional<std::string>& field, std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    field = std::move(value);
  }
  std::optional<std::string> get(const std::optional<std::string>& field) {
    std::lock_guard lock(mutex_);
    return field;
  }

  const std::string path_;
  const std::shared_ptr<Channel<Error>> errors_;
  const std::shared_ptr<observer::Observable> observer_;
  std::atomic<bool> syncSupported_{true};
  std::atomic<int> initializeCalls_{0};
  std::atomic<int> closeCalls_{0};
  std::atomic<int> resetCalls_{0};
  std::atomic<int> flashCalls_{0};
  std::atomic<int> identifyCalls_{0};
  std::atomic<int64_t> lastImageSize_{0};
  std::mutex mutex_;
  protocol::HandshakePtr hs_;
  std::optional<std::string> initializeFailure_;
  std::optional<std::string> resetFailure_;
  std::optional<std::string> flashFailure_;
  std::optional<std::string> flashRefusal_;
};

// Factories that make FakeProtocols and keep them, so that a test can steer
// the protocol a board created. `prepare` runs on each new one before the
// board sees it.
class FakeFactory {
 public:
  std::function<void(FakeProtocol&)> prepare;

  ProtocolFactory Factory() {
    return [this](const std::string& path) -> Result<protocol::ProtocolPtr> {
      auto p = std::make_shared<FakeProtocol>(path);
      std::function<void(FakeProtocol&)> before;
      {
        std::lock_guard lock(mutex_);
        before = prepare;
      }
      if (before) before(*p);
      std::lock_guard lock(mutex_);
      made_.push_back(p);
      return protocol::ProtocolPtr(p);
    };
  }

  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return made_.size();
  }
  std::shared_ptr<FakeProtocol> Last() {
    std::lock_guard lock(mutex_);
    return made_.empty() ? nullptr : made_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeProtocol>> made_;
};

}  // namespace thraxel::hardware::testing
