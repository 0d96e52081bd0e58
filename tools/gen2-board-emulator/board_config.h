#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "resources/error.h"
#include "tools/gen2-board-emulator/fault_script.h"

namespace thraxel::emulator {

// Board parameter IDs with a meaning to the Core.
inline constexpr uint32_t paramProductSerialNumber = 104;
inline constexpr uint32_t paramShortProductNameStr = 106;  // 25 parameters of 4 characters
inline constexpr uint32_t paramModelStr = 131;             // 6 parameters of 4 characters
inline constexpr int kDisplayNameParams = 25;
inline constexpr int kModelParams = 6;

struct Version {
  uint8_t major = 1;
  uint8_t minor = 0;
  uint8_t patch = 0;

  bool operator==(const Version&) const = default;
};

// "1.2.3" -> {1, 2, 3}.
Result<Version> ParseVersion(const std::string& text);
std::string FormatVersion(Version v);

// Which program runs on the board.
enum class Program { kMain, kBootloader };

// How the board answers a started clock synchronisation.
enum class SyncOutcome {
  kSucceed,       // msgAppErrorSyncSuccess
  kFail,          // msgAppErrorSyncFail
  kSilent,        // neither
  kFailAsMaster,  // fails when set up as master, succeeds as slave
  kFailAsSlave,   // fails when set up as slave, succeeds as master
};

// How an input's value follows the outputs. The drive level of an output is 0
// when it is inactive, else its current value's position in its protocol's
// range (0 at Min, 1 at Max). value = offset + gain * level^exponent, plus
// uniform noise of +-noise.
struct InputModel {
  float offset = 0;
  float gain = 0;
  float exponent = 1;
  float noise = 0;
  uint8_t output = 0;  // the driving output; 0: the highest level of all outputs
};

struct InputConfig {
  uint8_t id = 0;
  uint8_t sensorType = 0;
  float min = -1000;  // system range, stored as cutoff parameters
  float max = 1000;
  uint32_t maxParam = 0;  // 0: chosen from the input's position in the list
  uint32_t minParam = 0;
  bool storeCutoffs = true;         // false: the cutoff parameters are missing from the store
  std::optional<InputModel> model;  // absent: a default for the sensor type
};

struct ProtocolConfig {
  uint8_t type = 0;
  float min = 0;
  float max = 0;
  float step = 0;
  float defaultValue = 0;
  float maxRateLimit = 0;
};

struct OutputConfig {
  uint8_t id = 0;
  uint8_t type = 0;   // 1 ESC, 2 generic (servo)
  uint8_t input = 0;  // the input that reads the output's signal back
  std::vector<ProtocolConfig> protocols;
};

// Everything that describes an emulated board. Defaults give a board the Core
// accepts: firmware and bootloader 1.0.0, an identity, five measuring inputs, an
// ESC and a servo output with read-back inputs.
struct BoardConfig {
  // Identity (parameters 104, 106-130, 131-136).
  std::optional<uint32_t> serialNumber = 0x00E40001;
  std::string displayName = "Emulated gen2 board";
  std::string modelNumber = "EMU-G2";

  Version firmware{1, 0, 0};         // the main program's version
  Version bootloader{1, 0, 0};       // the bootloader's version
  Version flashedFirmware{1, 0, 0};  // the main program's version after a complete flash
  Program startIn = Program::kMain;

  std::vector<InputConfig> inputs;
  std::vector<OutputConfig> outputs;
  // Outputs that share a timer: a protocol set on one is set on every output of
  // its group that supports it, and all of them are listed as updated.
  std::vector<std::vector<uint8_t>> linkedOutputs;
  // Further parameters of the store (they win over identity and cutoffs).
  std::map<uint32_t, uint32_t> extraParameters;

  // Sensor data: groups per second (0: as fast as the line allows) and groups
  // per message (0: about 10 ms of data per message).
  double sampleRateHz = 200;
  int groupsPerMessage = 0;
  // Largest body of one page of the parameter, input and output lists.
  std::size_t pageSize = 256;
  // Bytes leave no faster than the line carries them (25000 bytes/s).
  bool linePacing = true;
  // Sensor data that falls further behind the board clock than this (the
  // process was held up) overflows the board's buffer and is lost.
  std::chrono::milliseconds sensorBacklog{1000};

  std::vector<uint8_t> faultCodes;
  uint8_t safetySwitch = 1;

  // The board clock before synchronisation: the host's wall clock plus this
  // offset, running fast or slow by driftPpm.
  int64_t clockOffsetUs = 0;
  double clockDriftPpm = 0;

  // Streaming stops and outputs are released when no heartbeat came for this
  // long while streaming (0: never).
  std::chrono::milliseconds heartbeatTimeout{3000};
  std::chrono::milliseconds syncDelay{20};         // from sync start to its result
  std::chrono::milliseconds eraseTime{200};        // entering flashing mode
  std::chrono::milliseconds clearParamsTime{100};  // erasing the parameter store
  std::chrono::milliseconds restartTime{200};      // deaf after a reset or a jump
  // A restart closes the port for restartTime and opens it again (a USB board
  // enumerating anew). With a pseudo-terminal its path changes: use a link.
  bool reenumerateOnRestart = false;

  SyncOutcome sync = SyncOutcome::kSucceed;
  std::size_t sequenceCapacity = 1000;  // pending timed targets per output
  std::size_t flashCapacity = 1536 * 1024;
  uint32_t seed = 1;  // noise of the input models

  std::vector<AnswerFault> faults;
  // Commands of the fault script run at times after the start (see script_command.h).
  struct ScriptEntry {
    std::chrono::milliseconds at{0};
    std::string command;
  };
  std::vector<ScriptEntry> script;
};

// The default board described above.
BoardConfig DefaultBoardConfig();

// The default model of an input of this sensor type.
InputModel DefaultInputModel(uint8_t sensorType);

// Checks the description: unique input and output IDs, at least one protocol
// per output, lists that fit their messages, a sample rate the line carries.
Status Validate(const BoardConfig& config);

// The parameter store at power-on: identity, cutoffs, extra parameters.
std::map<uint32_t, uint32_t> FactoryParameters(const BoardConfig& config);

// Writes `text` into `count` parameters from `first` on, four characters per
// parameter from the least significant byte, zero-filled.
void PutText(std::map<uint32_t, uint32_t>& params, uint32_t first, int count, const std::string& text);

// The cutoff parameter IDs of input number `index` of the list.
uint32_t MaxParamId(const InputConfig& input, std::size_t index);
uint32_t MinParamId(const InputConfig& input, std::size_t index);

}  // namespace thraxel::emulator
