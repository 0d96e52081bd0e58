#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "services/hardware/protocol/gen2/decoder/records.h"
#include "services/hardware/protocol/gen2/link/mailbox.h"

namespace thraxel::gen2 {

// Capacity of the sensor-data queue between the receiving task and its consumer.
inline constexpr std::size_t kSensorDataQueueCapacity = 100;

// Where the receiving task of a handler puts what the board sends. Every
// mailbox shares one lock, so a wait can take the first of several.
struct Mailboxes {
  MailboxSet set;

  // Errors found by the handler, offered to whoever is waiting for them.
  ErrorStream errors{set};

  Mailbox<std::vector<int>> faults{set, 1};
  Mailbox<bool> upgOk{set, 1};
  Mailbox<bool> appOk{set, 1};
  Mailbox<bool> ackHeartbeat{set, 1};
  Mailbox<bool> upgError{set, 1};
  Mailbox<bool> syncSuccess{set, 1};
  Mailbox<bool> syncFailed{set, 1};
  Mailbox<bool> receivedSafetySwitchEvent{set, 1};  // true when the switch reads 0
  // Byte 0: 1 from the bootloader, 2 from the main program; then major, minor, patch.
  Mailbox<std::array<uint8_t, 4>> ackFirmwareVersion{set, 1};
  Mailbox<std::vector<decoder::SensorDataGroup>> receivedSensorData{set, kSensorDataQueueCapacity};
  Mailbox<std::map<uint32_t, uint32_t>> receivedParameters{set, 1};
  Mailbox<std::vector<decoder::InputDefinition>> receivedInputDefinitions{set, 1};
  Mailbox<std::vector<decoder::OutputDefinition>> receivedOutputDefinitions{set, 1};
  Mailbox<std::vector<decoder::ProtocolUpdate>> receivedProtocolsUpdated{set, 1};
};

}  // namespace thraxel::gen2
