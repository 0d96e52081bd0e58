#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "tools/gen2-board-emulator/board_config.h"
#include "tools/gen2-board-emulator/payloads.h"

namespace thraxel::emulator {

// What an output is doing, for inspection.
struct OutputState {
  uint8_t id = 0;
  uint8_t protocol = 0;
  bool active = false;
  float target = 0;
  float rateLimit = 0;
  float value = 0;  // where the output is now, moving towards the target
  std::size_t pendingTimed = 0;
};

// One output of the board on the board's clock: its protocol, its target, the
// value that moves towards the target at the rate limit, and the timed targets
// still to come. Timed targets take effect at their own time whenever the model
// is advanced past it, so nothing is late however seldom it is advanced. Not
// thread-safe; the board's lock guards it.
class OutputModel {
 public:
  explicit OutputModel(OutputConfig config);

  const OutputConfig& Config() const { return config_; }
  uint8_t Id() const { return config_.id; }

  // The protocol's definition, or null when the output does not support it.
  const ProtocolConfig* Find(uint8_t protocol) const;
  uint8_t Protocol() const { return protocol_; }

  // Switches the protocol: the target becomes inactive at the protocol's
  // default, and timed targets are dropped. False when unsupported.
  bool SetProtocol(uint8_t protocol, int64_t nowUs);

  // A direct target replaces the timed targets still to come.
  void SetTarget(bool active, float value, float rateLimit, int64_t nowUs);

  // Appends timed targets (active, at their value and rate limit), kept in time
  // order. False, and nothing appended, when they would exceed `capacity`.
  bool AddTimed(std::span<const TimedEntry> entries, std::size_t capacity);
  void ClearTimed() { timed_.clear(); }

  // Stops driving the output (the value drops back to the protocol's default).
  void Release(int64_t nowUs);

  // Moves the model to board time `tUs`; earlier times are ignored.
  void AdvanceTo(int64_t tUs);

  // Drive level 0 to 1: 0 when inactive, else the value's place in the range.
  float Level() const;
  float Value() const { return value_; }
  OutputState State() const;

 private:
  void MoveTo(int64_t tUs);  // ramps value_ towards the target until tUs
  float Clamp(float v) const;
  float SlewRate(float requested) const;

  OutputConfig config_;
  uint8_t protocol_ = 0;
  bool active_ = false;
  float target_ = 0;
  float rateLimit_ = 0;
  float value_ = 0;
  int64_t atUs_ = 0;  // board time of value_
  std::deque<TimedEntry> timed_;
};

}  // namespace thraxel::emulator
