#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "resources/monitored_mutex.h"
#include "services/hardware/protocol/gen2/decoder/records.h"
#include "services/hardware/protocol/gen2/parameter.h"
#include "services/hardware/protocol/handshake.h"

namespace thraxel::gen2 {

// The firmware version the Core requires of a board's main program.
inline constexpr const char* kExpectedFirmwareVersion = "1.0.0";

// What a gen2 board told while connecting: its firmware version, parameter
// store and input and output definitions, and how these answer the Handshake
// contract.
//
// The handshake procedure writes it before marking it finished; any task reads
// it afterwards. Every access takes its lock. The definitions are rebuilt from
// the stored records on every call.
class HandshakeImpl final : public protocol::Handshake {
 public:
  HandshakeImpl() = default;
  HandshakeImpl(const HandshakeImpl&) = delete;
  HandshakeImpl& operator=(const HandshakeImpl&) = delete;

  // Writers of the handshake procedure.
  void SaveFirmwareVersion(std::array<uint8_t, 3> version);
  void SaveParams(ParameterMap parameters);
  void SaveInputs(std::vector<decoder::InputDefinition> inputs);
  void SaveOutputs(std::vector<decoder::OutputDefinition> outputs);
  void SetFinished();
  bool Finished() const;

  // The stored output records (after the handshake's filtering), in board order.
  std::vector<decoder::OutputDefinition> OutputRecords() const;

  // "major.minor.patch"; "0.0.0" before a version was saved.
  std::string FirmwareVersion() const override;
  // Always "1.0.0".
  std::string ExpectedFirmwareVersion() const override;
  // Parameter 104 as eight upper-case hexadecimal digits; empty without it.
  std::string SerialNumber() const override;
  // Parameters 106 to 130 as text.
  std::string DisplayName() const override;
  // Parameters 131 to 136 as text.
  std::string ModelNumber() const override;
  // One definition per input record, in board order. Sensor types 1 to 25 are
  // the input type of that number, any other is InputType::Unknown; the system
  // range is the bits of the two cutoff parameters read as float32 (a missing
  // parameter reads as 0).
  std::vector<protocol::InputDefinitionPtr> Inputs() const override;
  // One definition per output record with at least one protocol, in board
  // order. An output without protocol is skipped with a warning.
  std::vector<protocol::OutputDefinitionPtr> Outputs() const override;
  // Gen2 boards define no input groups: always empty.
  std::vector<protocol::InputGroupPtr> InputGroups() const override;

 private:
  mutable MonitoredMutex mutex_;
  std::vector<decoder::InputDefinition> inputs_;
  std::vector<decoder::OutputDefinition> outputs_;
  ParameterMap parameters_;
  std::array<uint8_t, 3> firmwareVersion_{};
  bool finished_ = false;
};

// An empty record.
std::shared_ptr<HandshakeImpl> NewHandshake();

}  // namespace thraxel::gen2
