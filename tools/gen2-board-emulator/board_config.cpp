/*
 * Parses and prints version strings, and builds the default board with per-sensor model defaults.
 * It also derives a board's factory parameter store from its config and checks that a config is
 * usable. Validate must accept a config before a Board is built from it, since the Board unwraps
 * the same stream plan without checking. FactoryParameters fills the store when a Board is built
 * and again each time the Core clears parameters.
 */
#include "tools/gen2-board-emulator/board_config.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <set>

#include "services/hardware/protocol/gen2/link/frame.h"
#include "tools/gen2-board-emulator/stream_plan.h"

namespace thraxel::emulator {
namespace {

// Sensor types (the Core's InputType numbers) used by the default board.
constexpr uint8_t kVoltageHVInput = 6;
constexpr uint8_t kCurrentHallCurrent = 8;
constexpr uint8_t kForceFZ = 11;
constexpr uint8_t kTorqueMZ = 14;
constexpr uint8_t kRotationSpeed = 15;
constexpr uint8_t kOutputValueEscSignal = 16;
constexpr uint8_t kOutputValueServoSignal = 17;

// Output protocols (the Core's OutputProtocolType numbers).
constexpr uint8_t kPwm50Hz = 1;
constexpr uint8_t kPwm400Hz = 5;
constexpr uint8_t kDshot300 = 8;

// Default cutoff parameters begin here, with two ids for each input.
constexpr uint32_t kFirstCutoffParam = 1000;

}  // namespace

// Accepts exactly three decimal numbers from 0 to 255, joined by single dots, with nothing after
// them. "1.2.3" parses; "1.2" fails at the missing dot, "1.2.3x" at the trailing text, and
// "256.0.0" on range.
Result<Version> ParseVersion(const std::string& text) {
  Version v;
  uint8_t* parts[3] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    unsigned value = 0;
    // An empty part, or one that does not start with a digit, makes from_chars report an error, so
    // the whole parse fails.
    const auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || value > 255)
      return Error(fmt::format("version \"{}\": expected three numbers 0-255 like 1.0.0", text));
    *parts[i] = static_cast<uint8_t>(value);
    p = next;
    if (i < 2) {
      if (p == end || *p != '.')
        return Error(fmt::format("version \"{}\": expected three numbers 0-255 like 1.0.0", text));
      ++p;
    }
  }
  if (p != end) return Error(fmt::format("version \"{}\": expected three numbers 0-255 like 1.0.0", text));
  return v;
}

std::string FormatVersion(Version v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.patch); }

// Sensor types not listed here get the last, fallback model.
InputModel DefaultInputModel(uint8_t sensorType) {
  switch (sensorType) {
    case 9:   // force FX
    case 10:  // force FY
      return {0, 0.5F, 2, 0.02F, 0};
    case kForceFZ:
      return {0, 15, 2, 0.02F, 0};
    case 12:  // torque MX
    case 13:  // torque MY
      return {0, 0.05F, 2, 0.002F, 0};
    case kTorqueMZ:
      return {0, 0.4F, 2, 0.005F, 0};
    case kRotationSpeed:
      return {0, 20000, 1, 10, 0};
    case kVoltageHVInput:
    case 7:   // general analog voltage
    case 25:  // Vin
      return {25.2F, -1.2F, 1, 0.01F, 0};
    case kCurrentHallCurrent:
      return {0.1F, 40, 3, 0.05F, 0};
    case 18:  // accelerometer AX
    case 19:  // AY
    case 20:  // AZ
      return {0, 0, 1, 0.05F, 0};
    case 21:  // vibration level
      return {0.01F, 2, 2, 0.01F, 0};
    case 22:  // IR temperature
    case 23:  // PT100 temperature
      return {24, 6, 1, 0.05F, 0};
    case 24:  // airspeed differential pressure
      return {0, 30, 2, 0.5F, 0};
    default:
      return {0, 0, 1, 0, 0};
  }
}

// Seven inputs and two outputs. Each output's input field points at the signal input that reports
// it: the ESC at input 6, the servo at input 7.
BoardConfig DefaultBoardConfig() {
  BoardConfig c;
  // Only id, type and limits are set; every other input field keeps its default.
  auto input = [&](uint8_t id, uint8_t type, float min, float max) {
    InputConfig in;
    in.id = id;
    in.sensorType = type;
    in.min = min;
    in.max = max;
    c.inputs.push_back(in);
  };
  input(1, kForceFZ, -50, 50);
  input(2, kTorqueMZ, -5, 5);
  input(3, kVoltageHVInput, 0, 60);
  input(4, kCurrentHallCurrent, -10, 150);
  input(5, kRotationSpeed, 0, 40000);
  input(6, kOutputValueEscSignal, 0, 2500);
  input(7, kOutputValueServoSignal, 0, 2500);

  OutputConfig esc;
  esc.id = 1;
  esc.type = 1;
  esc.input = 6;
  // The first protocol listed is the one the board selects after each restart.
  esc.protocols = {{kPwm50Hz, 1000, 2000, 1, 1000, 100000},
                   {kPwm400Hz, 1000, 2000, 1, 1000, 100000},
                   {kDshot300, 0, 2047, 1, 0, 100000}};
  OutputConfig servo;
  servo.id = 2;
  servo.type = 2;
  servo.input = 7;
  servo.protocols = {{kPwm50Hz, 500, 2500, 1, 1500, 10000}};
  c.outputs = {esc, servo};
  return c;
}

// An explicit id wins. Otherwise the max cutoff is at 1000 plus twice the input's position in the
// list, and the min is one above. The input at index 3 gets 1006 and 1007.
uint32_t MaxParamId(const InputConfig& input, std::size_t index) {
  return input.maxParam != 0 ? input.maxParam : kFirstCutoffParam + 2 * static_cast<uint32_t>(index);
}

uint32_t MinParamId(const InputConfig& input, std::size_t index) {
  return input.minParam != 0 ? input.minParam : kFirstCutoffParam + 2 * static_cast<uint32_t>(index) + 1;
}

// Packs the text four bytes per parameter, the first character in the lowest byte, padding with
// zeros. All count parameters are always written, so "AB" gives 0x00004241 and zeros after it.
void PutText(std::map<uint32_t, uint32_t>& params, uint32_t first, int count, const std::string& text) {
  for (int i = 0; i < count; ++i) {
    uint32_t value = 0;
    for (int b = 0; b < 4; ++b) {
      const std::size_t at = static_cast<std::size_t>(i) * 4 + static_cast<std::size_t>(b);
      if (at < text.size()) value |= static_cast<uint32_t>(static_cast<uint8_t>(text[at])) << (8 * b);
    }
    params[first + static_cast<uint32_t>(i)] = value;
  }
}

std::map<uint32_t, uint32_t> FactoryParameters(const BoardConfig& config) {
  std::map<uint32_t, uint32_t> params;
  // With no serial number, no serial parameter is stored.
  if (config.serialNumber) params[paramProductSerialNumber] = *config.serialNumber;
  PutText(params, paramShortProductNameStr, kDisplayNameParams, config.displayName);
  PutText(params, paramModelStr, kModelParams, config.modelNumber);
  for (std::size_t i = 0; i < config.inputs.size(); ++i) {
    const InputConfig& in = config.inputs[i];
    if (!in.storeCutoffs) continue;
    // Cutoffs are stored as the bit patterns of the floats. Inputs with storeCutoffs off get no
    // cutoff parameters.
    params[MaxParamId(in, i)] = std::bit_cast<uint32_t>(in.max);
    params[MinParamId(in, i)] = std::bit_cast<uint32_t>(in.min);
  }
  // Extra parameters are written last, so they override any factory value with the same id.
  for (const auto& [id, value] : config.extraParameters) params[id] = value;
  return params;
}

Status Validate(const BoardConfig& config) {
  // Text containing a 0x00 or 0xFF byte is refused.
  auto badText = [](const std::string& text) {
    for (char ch : text) {
      const auto b = static_cast<uint8_t>(ch);
      if (b == 0x00 || b == 0xFF) return true;
    }
    return false;
  };
  // Each text parameter holds four bytes, which sets the length limit.
  if (config.displayName.size() > 4 * kDisplayNameParams || badText(config.displayName)) {
    return Error("display name: at most 100 bytes, none of them 0x00 or 0xFF");
  }
  if (config.modelNumber.size() > 4 * kModelParams || badText(config.modelNumber)) {
    return Error("model number: at most 24 bytes, none of them 0x00 or 0xFF");
  }
  // Input ids must be unique, and so must output ids.
  if (config.inputs.size() > 255) return Error("at most 255 inputs");
  std::set<uint8_t> inputIds;
  for (const auto& in : config.inputs) {
    if (!inputIds.insert(in.id).second) return Error(fmt::format("input {} is defined twice", in.id));
  }
  if (config.outputs.size() > 255) return Error("at most 255 outputs");
  std::set<uint8_t> outputIds;
  for (const auto& out : config.outputs) {
    if (!outputIds.insert(out.id).second) return Error(fmt::format("output {} is defined twice", out.id));
    if (out.protocols.size() > 255) return Error(fmt::format("output {}: at most 255 protocols", out.id));
    for (const auto& p : out.protocols) {
      if (!(p.min <= p.max)) return Error(fmt::format("output {} protocol {}: min above max", out.id, p.type));
    }
  }
  // Every id in a linked group must name a defined output.
  for (const auto& group : config.linkedOutputs) {
    for (uint8_t id : group) {
      if (!outputIds.contains(id)) return Error(fmt::format("linked outputs: output {} does not exist", id));
    }
  }
  // Page size must be from 1 to the largest frame body.
  if (config.pageSize == 0 || config.pageSize > gen2::kMaxBodyLength) {
    return Error(fmt::format("page size {}: must be 1 to {} bytes", config.pageSize, gen2::kMaxBodyLength));
  }
  if (config.sequenceCapacity == 0) return Error("sequence capacity must be at least 1");
  if (config.sensorBacklog.count() <= 0) return Error("sensor backlog must be above 0 ms");
  // This is the same PlanStream call the Board constructor makes, so a config that passes here
  // gives a plan the constructor can unwrap.
  if (auto plan = PlanStream(config.inputs.size(), config.sampleRateHz, config.groupsPerMessage); !plan) {
    return plan.error();
  }
  return OkStatus();
}

}  // namespace thraxel::emulator
