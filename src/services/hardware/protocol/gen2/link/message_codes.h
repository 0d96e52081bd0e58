#pragma once

#include <cstdint>

namespace thraxel::gen2 {

// Message codes of the gen2 serial protocol. The high byte is the message
// family, the low byte the message within the family. "PC" messages are sent by
// the Core, "board" messages by the board.

// Generic commands and firmware version.
inline constexpr uint16_t msgGenCmdAck = 0x0101;                 // PC: board answers appOk or upgOk
inline constexpr uint16_t msgGenCmdGetFirmwareVersion = 0x0102;  // PC
inline constexpr uint16_t msgUpgAckFwVersion = 0x0103;           // board: version from the bootloader
inline constexpr uint16_t msgAppAckFwVersion = 0x0104;           // board: version from the main program
inline constexpr uint16_t msgAppAckFwIdentify = 0x0107;          // PC: board shows itself, no answer

// Reset, acknowledgements and faults.
inline constexpr uint16_t msgGenCmdRst = 0x0201;        // PC: board restarts, no answer
inline constexpr uint16_t msgUpgOk = 0x0202;            // board: bootloader acknowledgement
inline constexpr uint16_t msgAppOk = 0x0203;            // board: main program acknowledgement
inline constexpr uint16_t msgGetSystemFaults = 0x0204;  // PC
inline constexpr uint16_t msgSystemFaults = 0x0205;     // board: one byte per active fault code

// Errors.
inline constexpr uint16_t msgUpgError = 0x0301;          // board: the bootloader refuses a command
inline constexpr uint16_t msgUpgErrorMsgChks = 0x0303;   // board: the bootloader got a corrupted packet
inline constexpr uint16_t msgAppError = 0x0401;          // board: the main program reports an error
inline constexpr uint16_t msgAppErrorSyncFail = 0x0402;  // board: time synchronisation failed

// Firmware upgrade.
inline constexpr uint16_t msgAppCmdSetFlagFwUpdate = 0x0601;  // PC: jump to the bootloader
inline constexpr uint16_t msgFwUpgCmdFwUpgrade = 0x0602;      // PC: enter flashing mode
inline constexpr uint16_t msgFwUpgDataNormal = 0x0603;        // PC: firmware chunk
inline constexpr uint16_t msgFwUpgDataLast = 0x0604;          // PC: last firmware chunk

// Time synchronisation.
inline constexpr uint16_t msgAppCmdSyncReset = 0x0701;          // PC
inline constexpr uint16_t msgAppCmdSyncSetMasterDev = 0x0702;   // PC
inline constexpr uint16_t msgAppCmdSyncSetSlaveDev = 0x0703;    // PC
inline constexpr uint16_t msgAppCmdSyncSetTstpOffset = 0x0704;  // PC: 8 bytes, time in microseconds
inline constexpr uint16_t msgAppCmdSyncStart = 0x0705;          // PC
inline constexpr uint16_t msgAppErrorSyncSuccess = 0x0706;      // board

// Heartbeat.
inline constexpr uint16_t msgAppCmdHeartbeat = 0x0801;  // PC
inline constexpr uint16_t msgAppAckHeartbeat = 0x0803;  // board

// Sensor-data streaming and the safety switch.
inline constexpr uint16_t msgAppCmdDsStart = 0x0901;             // PC
inline constexpr uint16_t msgAppCmdDsStop = 0x0902;              // PC
inline constexpr uint16_t msgAppMsgSensorData = 0x0903;          // board
inline constexpr uint16_t msgAppAckSafetySwitchChange = 0x0904;  // board: 1 byte, 0 or not 0

// Input and output definitions, sent by the board in pages.
inline constexpr uint16_t msgAppCmdListInputs = 0x0A01;   // PC
inline constexpr uint16_t msgAppInputsNormal = 0x0A02;    // board: a page, more follow
inline constexpr uint16_t msgAppInputsLast = 0x0A03;      // board: the last page
inline constexpr uint16_t msgAppCmdListOutputs = 0x0A04;  // PC
inline constexpr uint16_t msgAppOutputsNormal = 0x0A05;   // board: a page, more follow
inline constexpr uint16_t msgAppOutputsLast = 0x0A06;     // board: the last page

// Board parameters, sent by the board in pages.
inline constexpr uint16_t msgAppCmdListParams = 0x0B01;   // PC
inline constexpr uint16_t msgAppCmdClearParams = 0x0B02;  // PC
inline constexpr uint16_t msgGenCmdGetParam = 0x0B03;     // PC: reserved, never sent
inline constexpr uint16_t msgGenCmdSetParam = 0x0B04;     // PC: parameter ID uint32, value uint32
inline constexpr uint16_t msgFwGenParamsNormal = 0x0B05;  // board: a page, more follow
inline constexpr uint16_t msgFwGenParamsLast = 0x0B06;    // board: the last page

// Outputs.
inline constexpr uint16_t msgAppCmdSetOutputProtocol = 0x0C01;  // PC: output ID, protocol type
inline constexpr uint16_t msgAppCmdSetOutputTarget = 0x0C02;    // PC: 10 bytes
inline constexpr uint16_t msgAppCmdSetOutputSeq = 0x0C03;       // PC: 3 + 16 per entry
inline constexpr uint16_t msgAppAckProtocolsUpdated = 0x0C04;   // board: protocols-updated list
inline constexpr uint16_t mspAppCmdClearOutputSeq = 0x0C05;     // PC: drop pending timed targets

}  // namespace thraxel::gen2
