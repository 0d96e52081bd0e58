/*
 * Implements the board, recorder, segment and stored-test interfaces on top of public fields that
 * the converter tests set directly before converting. Each getter returns its field unchanged, so
 * a test controls exactly what a converter reads. The action methods (flashing, setting targets,
 * taking samples, committing and so on) have no effect and return success or an empty value. These
 * classes hold no locks and keep no state beyond their fields.
 */
#pragma once

// Plain stand-ins for the core objects the converters read.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/hardware/board.h"
#include "services/recording/recorder.h"
#include "services/recording/segment.h"
#include "services/recording/stored_test.h"

namespace thraxel::apis::v1::fakes {

// A segment fixed at construction: its start, end and sample count never change, and it lists no
// signal IDs.
class FakeSegment final : public recording::Segment {
 public:
  // No order is enforced between `from` and `to`; RecorderConversionTest passes a default
  // TimePoint as the end of a segment that is still open.
  FakeSegment(resources::TimePoint from, resources::TimePoint to, uint64_t count)
      : from_(from), to_(to), count_(count) {}
  resources::TimePoint From() const override { return from_; }
  resources::TimePoint To() const override { return to_; }
  uint64_t SamplesCount() const override { return count_; }
  std::vector<resources::SignalID> SignalIDs() const override { return {}; }

 private:
  resources::TimePoint from_, to_;
  uint64_t count_;
};

// A board whose accessors answer the public fields.
class FakeBoard final : public hardware::Board {
 public:
  // The path defaults to "COM7". Tests that need another value assign it, such as the serial-port
  // path in BoardFlagsErrorsAndIdentity.
  std::string path = "COM7";
  // Every state flag starts false, so a test sets only the flags it expects to see as true in the
  // message.
  bool ready = false, connecting = false, firmwareFlashing = false, disconnected = false, synchronizing = false,
       synchronized = false, limitSwitch = false, busy = false;
  std::string firmwareFlashError, connectionError, runtimeError;
  std::vector<int> faultCodes;
  // An empty optional means no synchronisation error, which must convert to an empty string.
  std::optional<Error> synchronisationError;
  // Null until a test assigns one. While it is null, the converted board's identity fields (serial
  // number, firmware version and the rest) come out empty.
  protocol::HandshakePtr handshake;

  bool Busy() override { return busy; }
  Status ClearBoardParameters() override { return OkStatus(); }
  Status ClearOutputTargetSequence() override { return OkStatus(); }
  bool Connecting() override { return connecting; }
  std::string ConnectionError() override { return connectionError; }
  bool Disconnected() override { return disconnected; }
  std::vector<int> FaultCodes() override { return faultCodes; }
  std::string FirmwareFlashError() override { return firmwareFlashError; }
  bool FirmwareFlashing() override { return firmwareFlashing; }
  Status FlashFirmware(const std::string&, hardware::FlashProtocol) override { return OkStatus(); }
  // Succeeds with an empty parameter list.
  Result<std::vector<protocol::BoardParameter>> GetBoardParameters() override {
    return std::vector<protocol::BoardParameter>{};
  }
  protocol::HandshakePtr Handshake() override { return handshake; }
  Status Identify() override { return OkStatus(); }
  bool LimitSwitchState() override { return limitSwitch; }
  // Returns no output for any ID.
  std::shared_ptr<protocol::Output> Output(protocol::OutputID) override { return nullptr; }
  std::string Path() override { return path; }
  bool Ready() override { return ready; }
  Status Reset() override { return OkStatus(); }
  std::string RuntimeError() override { return runtimeError; }
  Status SetBoardParameter(protocol::BoardParameter) override { return OkStatus(); }
  Status SetInputListener(protocol::InputID, std::shared_ptr<protocol::InputStream>) override { return OkStatus(); }
  Status SetOutputProtocol(protocol::OutputID, protocol::OutputProtocolType) override { return OkStatus(); }
  Status SetOutputTarget(protocol::OutputTargetPtr) override { return OkStatus(); }
  Status SetOutputTargetSequence(std::vector<protocol::TimedOutputTargetPtr>) override { return OkStatus(); }
  std::optional<Error> SynchronisationError() override { return synchronisationError; }
  bool Synchronized() override { return synchronized; }
  bool Synchronizing() override { return synchronizing; }
  std::shared_ptr<observer::Watcher> Watch() override { return nullptr; }
};

class FakeRecorder final : public recording::Recorder {
 public:
  std::string title;
  int manualSamples = 0;
  bool continuous = false;
  std::shared_ptr<const recording::Segment> segment;
  // Finished segments, returned by ContinuousSegments in the order they are stored here.
  std::vector<std::shared_ptr<const recording::Segment>> segments;

  std::string Title() const override { return title; }
  Status SetTitle(const std::string&) override { return OkStatus(); }
  int ManualSamplesCount() const override { return manualSamples; }
  bool IsContinuouslyRecording() const override { return continuous; }
  std::shared_ptr<const recording::Segment> Segment() const override { return segment; }
  std::vector<std::shared_ptr<const recording::Segment>> ContinuousSegments() const override { return segments; }
  // Always reports not empty, whatever the fields hold.
  bool Empty() const override { return false; }
  Status TakeSample() override { return OkStatus(); }
  Status TakeSamplesSequence(const std::vector<resources::TimePoint>&) override { return OkStatus(); }
  void ClearSamplesSequence() override {}
  Status SetContinuousRecording(bool) override { return OkStatus(); }
  // Succeeds with an empty string.
  Result<std::string> Commit() override { return std::string(); }
  Status Clear() override { return OkStatus(); }
  std::shared_ptr<observer::Watcher> Cleared() override { return nullptr; }
};

class FakeStoredTest final : public recording::StoredTest {
 public:
  // The UUID defaults to a fixed value that converts to the test name StoredTestConversionTest
  // expects. The path and title start empty.
  std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e", path, title;
  ::benchmark::System snapshot;
  resources::TimePoint start{}, end{};
  int manualSamples = 0;
  std::vector<std::shared_ptr<const recording::Segment>> segments;

  std::string Uuid() const override { return uuid; }
  std::string Path() const override { return path; }
  std::string Title() const override { return title; }
  Status SetTitle(const std::string&) override { return OkStatus(); }
  // The version is always 1.
  int32_t Version() const override { return 1; }
  ::benchmark::System Snapshot() const override { return snapshot; }
  resources::TimePoint StartTime() const override { return start; }
  resources::TimePoint EndTime() const override { return end; }
  int ManualSamplesCount() const override { return manualSamples; }
  // Succeeds with no sample groups.
  Result<std::vector<resources::SampleGroup>> LoadManualSamples() const override {
    return std::vector<resources::SampleGroup>{};
  }
  std::vector<std::shared_ptr<const recording::Segment>> ContinuousSegments() const override { return segments; }
};

}  // namespace thraxel::apis::v1::fakes
