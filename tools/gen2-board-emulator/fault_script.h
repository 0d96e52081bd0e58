#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "resources/monitored_mutex.h"

namespace thraxel::emulator {

// What a fault does to a message the board sends.
enum class FaultAction {
  kDrop,     // the message is not sent
  kDelay,    // the message is sent `delay` later
  kCorrupt,  // the message is sent with a wrong checksum
  kGarble,   // garbage bytes are sent just before the message
};

// A rule that tampers with messages the board sends. A message matches when it
// answers `command` (0: any command, and also the messages the board sends by
// itself: sensor data, safety switch, fault codes) and its own code is
// `message` (0: any). The first `skip` matching messages pass untouched; the
// rule then acts on `count` of them (-1: on every one) and is used up.
struct AnswerFault {
  static constexpr int kForever = -1;

  uint16_t command = 0;
  uint16_t message = 0;
  FaultAction action = FaultAction::kDrop;
  std::chrono::milliseconds delay{0};
  int skip = 0;
  int count = 1;
  std::size_t garbageBytes = 16;

  std::string Describe() const;
};

// The verdict for one outgoing message.
struct FaultVerdict {
  bool drop = false;
  bool corrupt = false;
  std::chrono::milliseconds delay{0};
  std::size_t garbageBytes = 0;  // bytes of garbage to send first
};

// The active answer faults of one board. Thread-safe.
class FaultScript {
 public:
  void Add(AnswerFault fault);
  // Removes every rule (command 0: all rules; else the rules for that command).
  void Clear(uint16_t command = 0);
  std::vector<AnswerFault> Rules() const;

  // Applies the first matching rule to a message with code `message` that
  // answers `command` (0 for a message the board sends by itself).
  FaultVerdict Judge(uint16_t command, uint16_t message);

 private:
  mutable MonitoredMutex mutex_;
  std::vector<AnswerFault> rules_;
};

}  // namespace thraxel::emulator
