#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "resources/monitored_mutex.h"
#include "tools/gen2-board-emulator/board_clock.h"
#include "tools/gen2-board-emulator/board_config.h"
#include "tools/gen2-board-emulator/output_model.h"
#include "tools/gen2-board-emulator/payloads.h"
#include "tools/gen2-board-emulator/sensor_model.h"
#include "tools/gen2-board-emulator/stream_plan.h"

namespace thraxel::emulator {

// Reason byte in the body of msgAppError and msgUpgError.
enum class Refusal : uint8_t {
  kUnknownCommand = 1,
  kBadLength = 2,
  kUnknownOutput = 3,
  kUnsupportedProtocol = 4,
  kNoRoom = 5,
  kNotNow = 6,  // a flashing command outside flashing mode
};

// The behaviour of one board, without any I/O: each command from the Core
// becomes the messages the board answers with, and the board's state (program,
// parameter store, outputs, clock, streaming, synchronisation, flash) changes
// as the board's firmware would change it. Thread-safe.
class Board {
 public:
  using Steady = std::chrono::steady_clock;

  // A message the board sends, `delay` after the command that caused it.
  struct Message {
    uint16_t code = 0;
    std::vector<uint8_t> body;
    std::chrono::milliseconds delay{0};
  };
  struct Reaction {
    std::vector<Message> messages;
    bool restarted = false;  // the board restarted (reset or jump) and is deaf for a while
  };

  struct SyncInfo {
    enum class Role { kNone, kMaster, kSlave };
    Role role = Role::kNone;
    bool synced = false;     // the clock was set by the last synchronisation
    int64_t syncedAtUs = 0;  // the time the clock was set to
  };

  // What the sample generator needs to know; `generation` changes whenever the
  // stream (re)starts on a new schedule or stops.
  struct StreamState {
    bool on = false;
    uint64_t generation = 0;
    int64_t firstUs = 0;  // board time of the first group
    BoardClock clock;
  };

  // `config` must be valid (Validate).
  explicit Board(BoardConfig config);

  const BoardConfig& Config() const { return config_; }
  const StreamPlan& Plan() const { return plan_; }
  // "emulated board <serial number>", the start of the board's log lines.
  const std::string& Name() const { return name_; }

  // One command from the Core. A restarting board answers nothing.
  Reaction Handle(uint16_t code, std::span<const uint8_t> body, Steady::time_point now = Steady::now());
  // A frame with a bad checksum arrived: the bootloader complains.
  Reaction OnCorruptFrame(Steady::time_point now = Steady::now());

  StreamState Stream() const;
  // The group measured at board time `timeUs`, or nothing when the stream of
  // `generation` has ended.
  std::optional<SensorGroup> Sample(uint64_t generation, int64_t timeUs);
  // Stops streaming and releases the outputs when no heartbeat came for the
  // configured time while streaming; true when it did.
  bool CheckHeartbeat(Steady::time_point now = Steady::now());

  // Events the board reports by itself; nothing to send in the bootloader.
  std::optional<Message> SetFaultCodes(std::vector<uint8_t> codes);
  std::optional<Message> SetSafetySwitch(uint8_t state);
  void SetSyncOutcome(SyncOutcome outcome);
  // Makes the sensor report `value` instead of what the model computes, until
  // called again with std::nullopt (benchmarks and tests of the limits).
  void SetSensorOverride(uint8_t sensorId, std::optional<float> value);

  // Starts afresh in `program` (power cycle). Parameters and flash survive;
  // starting the main program marks its image valid, starting the bootloader
  // marks it missing (a board that lost its firmware).
  void PowerOn(Program program, Steady::time_point now = Steady::now());

  // Inspection, for tests and the console.
  Program CurrentProgram() const;
  bool Streaming() const;
  int64_t ClockUs() const;
  SyncInfo Sync() const;
  std::map<uint32_t, uint32_t> Parameters() const;
  std::optional<OutputState> Output(uint8_t id);  // advanced to the board's current time
  std::vector<uint8_t> FlashedImage() const;      // as received, with its fill bytes
  Version FirmwareVersion() const;
  int IdentifyCount() const;
  int RestartCount() const;
  // The outputs that were still active when the main program last jumped to
  // the bootloader (a flash should have cut them off first).
  std::vector<uint8_t> ActiveAtLastJump() const;
  std::string Describe();

 private:
  Reaction HandleMain(uint16_t code, std::span<const uint8_t> body, Steady::time_point now);
  Reaction HandleBootloader(uint16_t code, std::span<const uint8_t> body, Steady::time_point now);
  Reaction SyncStart(Steady::time_point now);
  Reaction SetProtocol(std::span<const uint8_t> body, int64_t nowUs);
  void RestartLocked(Program program, Steady::time_point now);
  void StopStreamLocked();
  void AdvanceLocked(int64_t tUs);
  OutputModel* FindOutputLocked(uint8_t id);
  std::vector<Message> PagesLocked(std::span<const uint8_t> list, uint16_t normal, uint16_t last) const;
  static Message Refuse(uint16_t code, Refusal why) { return {code, {static_cast<uint8_t>(why)}, {}}; }

  const BoardConfig config_;
  const StreamPlan plan_;
  const std::string name_;

  mutable MonitoredMutex mutex_;
  std::map<uint8_t, float> sensorOverrides_;  // guarded by mutex_
  Program program_ = Program::kMain;
  bool mainValid_ = true;
  Version firmware_;
  std::map<uint32_t, uint32_t> params_;
  std::vector<OutputModel> outputs_;
  SensorModel sensors_;
  BoardClock clock_;
  Steady::time_point deafUntil_{};

  bool streaming_ = false;
  uint64_t generation_ = 0;
  int64_t streamFirstUs_ = 0;
  Steady::time_point lastHeartbeat_{};

  SyncInfo sync_;
  SyncOutcome syncOutcome_;
  std::optional<std::pair<int64_t, Steady::time_point>> syncTime_;  // time to set, and when it came

  std::vector<uint8_t> faultCodes_;
  uint8_t safetySwitch_ = 1;

  bool flashing_ = false;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> flashed_;

  int identifyCount_ = 0;
  int restartCount_ = 0;
  std::vector<uint8_t> activeAtLastJump_;
};

}  // namespace thraxel::emulator
