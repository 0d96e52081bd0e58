#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/hardware/protocol/definitions.h"

namespace thraxel::protocol {

// What a board told when it connected.
class Handshake {
 public:
  virtual ~Handshake() = default;

  // The board's product name as the board reports it.
  virtual std::string DisplayName() const = 0;
  // The firmware version this system requires for the board, three decimal
  // numbers joined by dots (for example 1.0.0).
  virtual std::string ExpectedFirmwareVersion() const = 0;
  // The firmware version the board reports, in the same form.
  virtual std::string FirmwareVersion() const = 0;
  // No board defines input groups: always empty today, and nothing reads it.
  virtual std::vector<InputGroupPtr> InputGroups() const = 0;
  // The board's inputs, in board order.
  virtual std::vector<InputDefinitionPtr> Inputs() const = 0;
  // The board's model as the board reports it.
  virtual std::string ModelNumber() const = 0;
  // The board's outputs, in board order; each has at least one protocol.
  virtual std::vector<OutputDefinitionPtr> Outputs() const = 0;
  virtual std::string SerialNumber() const = 0;
};

using HandshakePtr = std::shared_ptr<const Handshake>;

// The fields of a standard, immutable handshake value.
struct HandshakeFields {
  std::string displayName;
  std::string expectedFirmwareVersion;
  std::string firmwareVersion;
  std::string modelNumber;
  std::string serialNumber;
  std::vector<InputDefinitionPtr> inputs;
  std::vector<OutputDefinitionPtr> outputs;
  std::vector<InputGroupPtr> inputGroups;
};

// A handshake that answers with `fields`, for boards whose handshake is known
// in one piece.
HandshakePtr NewHandshake(HandshakeFields fields);

}  // namespace thraxel::protocol
