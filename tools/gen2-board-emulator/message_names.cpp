/*
 * Maps gen2 message codes to the names of their constants and back, for log lines and for the
 * fault script. The table is built at compile time from the constants themselves, so each name is
 * the constant's spelling and each code is its value. Both lookups scan the table in order, and
 * codes without a name are shown as numbers and read from numbers.
 */
#include "tools/gen2-board-emulator/message_names.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

#include "services/hardware/protocol/gen2/link/message_codes.h"

namespace thraxel::emulator {
namespace {

using namespace thraxel::gen2;

// Pairs a constant's value with its own name as written, through the preprocessor's stringizing.
#define THRAXEL_EMU_NAME(code) std::pair<uint16_t, std::string_view>(code, #code)

// A constexpr array that is searched linearly; if two constants share a code, MessageName gives
// the name of the first.
constexpr std::array kNames = {
    THRAXEL_EMU_NAME(msgGenCmdAck),
    THRAXEL_EMU_NAME(msgGenCmdGetFirmwareVersion),
    THRAXEL_EMU_NAME(msgUpgAckFwVersion),
    THRAXEL_EMU_NAME(msgAppAckFwVersion),
    THRAXEL_EMU_NAME(msgAppAckFwIdentify),
    THRAXEL_EMU_NAME(msgGenCmdRst),
    THRAXEL_EMU_NAME(msgUpgOk),
    THRAXEL_EMU_NAME(msgAppOk),
    THRAXEL_EMU_NAME(msgGetSystemFaults),
    THRAXEL_EMU_NAME(msgSystemFaults),
    THRAXEL_EMU_NAME(msgUpgError),
    THRAXEL_EMU_NAME(msgUpgErrorMsgChks),
    THRAXEL_EMU_NAME(msgAppError),
    THRAXEL_EMU_NAME(msgAppErrorSyncFail),
    THRAXEL_EMU_NAME(msgAppCmdSetFlagFwUpdate),
    THRAXEL_EMU_NAME(msgFwUpgCmdFwUpgrade),
    THRAXEL_EMU_NAME(msgFwUpgDataNormal),
    THRAXEL_EMU_NAME(msgFwUpgDataLast),
    THRAXEL_EMU_NAME(msgAppCmdSyncReset),
    THRAXEL_EMU_NAME(msgAppCmdSyncSetMasterDev),
    THRAXEL_EMU_NAME(msgAppCmdSyncSetSlaveDev),
    THRAXEL_EMU_NAME(msgAppCmdSyncSetTstpOffset),
    THRAXEL_EMU_NAME(msgAppCmdSyncStart),
    THRAXEL_EMU_NAME(msgAppErrorSyncSuccess),
    THRAXEL_EMU_NAME(msgAppCmdHeartbeat),
    THRAXEL_EMU_NAME(msgAppAckHeartbeat),
    THRAXEL_EMU_NAME(msgAppCmdDsStart),
    THRAXEL_EMU_NAME(msgAppCmdDsStop),
    THRAXEL_EMU_NAME(msgAppMsgSensorData),
    THRAXEL_EMU_NAME(msgAppAckSafetySwitchChange),
    THRAXEL_EMU_NAME(msgAppCmdListInputs),
    THRAXEL_EMU_NAME(msgAppInputsNormal),
    THRAXEL_EMU_NAME(msgAppInputsLast),
    THRAXEL_EMU_NAME(msgAppCmdListOutputs),
    THRAXEL_EMU_NAME(msgAppOutputsNormal),
    THRAXEL_EMU_NAME(msgAppOutputsLast),
    THRAXEL_EMU_NAME(msgAppCmdListParams),
    THRAXEL_EMU_NAME(msgAppCmdClearParams),
    THRAXEL_EMU_NAME(msgGenCmdGetParam),
    THRAXEL_EMU_NAME(msgGenCmdSetParam),
    THRAXEL_EMU_NAME(msgFwGenParamsNormal),
    THRAXEL_EMU_NAME(msgFwGenParamsLast),
    THRAXEL_EMU_NAME(msgAppCmdSetOutputProtocol),
    THRAXEL_EMU_NAME(msgAppCmdSetOutputTarget),
    THRAXEL_EMU_NAME(msgAppCmdSetOutputSeq),
    THRAXEL_EMU_NAME(msgAppAckProtocolsUpdated),
    THRAXEL_EMU_NAME(mspAppCmdClearOutputSeq),
};

#undef THRAXEL_EMU_NAME

}  // namespace

std::string MessageName(uint16_t code) {
  for (const auto& [c, name] : kNames) {
    if (c == code) return std::string(name);
  }
  // Four upper-case hex digits with leading zeros: 513 becomes "0x0201".
  return fmt::format("0x{:04X}", code);
}

std::optional<uint16_t> ParseMessageCode(std::string_view text) {
  for (const auto& [c, name] : kNames) {
    // Names are matched exactly, case included.
    if (name == text) return c;
  }
  int base = 10;
  // "0x" alone (size 2) is not taken as a prefix, so it is read as decimal and then fails.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be digits of the base and the value must fit in 16 bits: "0x0801" gives
  // 2049, while "70000" and "12ab" give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace thraxel::emulator
