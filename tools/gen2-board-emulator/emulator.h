#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "resources/error.h"
#include "resources/monitored_mutex.h"
#include "resources/scheduler.h"
#include "tools/gen2-board-emulator/board.h"
#include "tools/gen2-board-emulator/board_config.h"
#include "tools/gen2-board-emulator/fault_script.h"
#include "tools/gen2-board-emulator/script_command.h"

namespace thraxel::emulator {

// Where the emulated board is reached.
struct PortOptions {
  std::string device;  // serve this serial device; empty: a new pseudo-terminal
  std::string link;    // pseudo-terminal only: a symbolic link to it
};

// Counters of one emulator since it started.
struct EmulatorStats {
  uint64_t framesReceived = 0;
  uint64_t badFrames = 0;      // wrong checksum or length
  uint64_t framesSent = 0;     // whole frames handed to the port
  uint64_t bytesSent = 0;      // including garbage
  uint64_t framesDropped = 0;  // by answer faults
  uint64_t sensorMessages = 0;
  uint64_t sensorGroups = 0;
  uint64_t groupsOverflowed = 0;  // lost because the board fell more than 1 s behind
  uint64_t bytesDiscarded = 0;    // unread by the Core when the line was full
  int64_t lastGroupUs = 0;        // timestamp of the last group sent
};

// A gen2 board on a port: reads the Core's commands, answers them as Board
// decides, streams sensor data paced like the real line, and applies the fault
// script. Two threads per board while its port exists: a reader and a
// transmitter (which also times the sensor data); delayed answers and scripted
// events run on the shared scheduler.
class Emulator {
 public:
  // Validates the configuration, opens the port and starts the board.
  static Result<std::unique_ptr<Emulator>> Start(BoardConfig config, PortOptions port = {});

  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // The name the Core should open (the link, if there is one); empty while the
  // board has vanished.
  std::string Path() const;
  // The device itself (the pseudo-terminal behind the link).
  std::string Device() const;
  bool Present() const;
  // Waits until the port exists (again).
  bool WaitPresent(std::chrono::milliseconds timeout) const;
  // Called with the new device each time the port appears again after vanishing.
  void OnPathChange(std::function<void(const std::string&)> callback);

  Board& BoardState() { return *board_; }
  FaultScript& Faults() { return faults_; }
  EmulatorStats Stats() const;
  // The codes of the last commands received (at most kCommandHistory), oldest
  // first, whatever the board did with them.
  static constexpr std::size_t kCommandHistory = 4096;
  std::vector<uint16_t> ReceivedCommands() const;

  // Hooks for tests and benchmarks, called on the emulator's own threads (keep
  // them short): every frame received from the Core, before the board handles
  // it, and every sensor-data message as it is handed to the port.
  struct Probe {
    std::function<void(uint16_t code, std::span<const uint8_t> body)> frameReceived;
    std::function<void(std::span<const SensorGroup> groups)> sensorDataSent;
  };
  void SetProbe(Probe probe);

  // Scriptable events.
  void SendGarbage(std::size_t bytes);
  void SetFaultCodes(std::vector<uint8_t> codes);
  void SetSafetySwitch(uint8_t state);
  void SetSyncOutcome(SyncOutcome outcome) { board_->SetSyncOutcome(outcome); }
  void SetHeartbeatAnswers(bool on);
  // Closes the port as an unplugged board would; with `returnAfter` the board
  // comes back by itself after that time, running `returnIn`. Must not be called
  // from a callback of this emulator.
  void Vanish(std::optional<std::chrono::milliseconds> returnAfter = std::nullopt, Program returnIn = Program::kMain);
  // Plugs the board back in (a fresh start in `program`).
  Status Return(Program program = Program::kMain);

  // Runs one command of the fault script; the text it prints (status, help).
  Result<std::string> Run(const ScriptCommand& command);
  Result<std::string> Run(std::string_view line);

 private:
  class Connection;

  Emulator(BoardConfig config, PortOptions port);
  Result<std::shared_ptr<Connection>> Open();
  std::shared_ptr<Connection> Current() const;
  // Sends a board message now or later, through the answer faults.
  void Send(Connection& c, uint16_t command, Board::Message message, std::size_t groups = 0, int64_t lastGroupUs = 0);
  // Keeps a timer of a scripted event or a return, cancelled with the emulator.
  void Keep(Timer timer);
  std::shared_ptr<const Probe> CurrentProbe() const;
  void HandleFrame(Connection& c, uint16_t code, std::span<const uint8_t> body);
  void HandleCorruptFrame(Connection& c);
  void AfterRestart(std::chrono::milliseconds deafFor);
  void ScheduleScript();

  const BoardConfig config_;
  const PortOptions portOptions_;
  std::unique_ptr<Board> board_;
  FaultScript faults_;

  mutable MonitoredMutex mutex_;  // guards connection_, callback_, timers_
  mutable std::condition_variable_any presence_;
  std::shared_ptr<Connection> connection_;
  std::function<void(const std::string&)> callback_;
  std::vector<Timer> timers_;  // scripted events and returns

  mutable MonitoredMutex historyMutex_;  // guards history_
  mutable std::mutex probeMutex_;        // guards probe_
  std::shared_ptr<const Probe> probe_;
  std::deque<uint16_t> history_;

  std::atomic<bool> stopping_{false};
  struct Counters;
  std::unique_ptr<Counters> counters_;
};

}  // namespace thraxel::emulator
