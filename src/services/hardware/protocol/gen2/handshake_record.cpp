/*
 * Holds what a board reported during the handshake and turns it into the protocol's definitions.
 * The handshake procedure stores the firmware version, the parameter map and the raw input and
 * output records through the Save methods. Each getter takes the same lock and rebuilds its answer
 * from those stored values on every call. Text fields are read from a run of consecutive
 * parameters, four characters to each parameter, and the input cutoffs from parameters holding
 * float bits.
 */
#include "services/hardware/protocol/gen2/handshake_record.h"

#include <fmt/format.h>

#include <bit>
#include <utility>

#include "resources/log.h"
#include "services/hardware/protocol/types.h"

namespace thraxel::gen2 {
namespace {

// The largest sensor type with a known input type.
constexpr uint8_t kLastKnownSensorType = 25;

// The parameter's 32 bits are reinterpreted as a float, not converted, so 0x3F800000 reads as 1.0.
// A missing parameter reads as 0.
float ParameterAsFloat(const ParameterMap& parameters, ParameterType id) {
  auto it = parameters.find(id);
  return it == parameters.end() ? 0.0F : std::bit_cast<float>(it->second);
}

}  // namespace

// Each parameter supplies up to four characters, lowest byte first, so a value of 0x00434241 gives
// "ABC". A 0x00 or 0xFF byte ends the text early. A parameter missing from the run makes the whole
// result empty, even when characters were already collected.
std::string ExtractStringFromParams(const ParameterMap& parameters, ParameterType startIndex, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    auto it = parameters.find(startIndex + static_cast<ParameterType>(i));
    if (it == parameters.end()) return {};
    for (int b = 0; b < 4; ++b) {
      const auto byte = static_cast<uint8_t>(it->second >> (8 * b));
      if (byte == 0x00 || byte == 0xFF) return text;
      text.push_back(static_cast<char>(byte));
    }
  }
  return text;
}

void HandshakeImpl::SaveFirmwareVersion(std::array<uint8_t, 3> version) {
  MonitoredLock guard(mutex_);
  firmwareVersion_ = version;
}

void HandshakeImpl::SaveParams(ParameterMap parameters) {
  MonitoredLock guard(mutex_);
  parameters_ = std::move(parameters);
}

void HandshakeImpl::SaveInputs(std::vector<decoder::InputDefinition> inputs) {
  MonitoredLock guard(mutex_);
  inputs_ = std::move(inputs);
}

void HandshakeImpl::SaveOutputs(std::vector<decoder::OutputDefinition> outputs) {
  MonitoredLock guard(mutex_);
  outputs_ = std::move(outputs);
}

void HandshakeImpl::SetFinished() {
  MonitoredLock guard(mutex_);
  finished_ = true;
}

bool HandshakeImpl::Finished() const {
  MonitoredLock guard(mutex_);
  return finished_;
}

std::vector<decoder::OutputDefinition> HandshakeImpl::OutputRecords() const {
  MonitoredLock guard(mutex_);
  return outputs_;
}

std::string HandshakeImpl::FirmwareVersion() const {
  MonitoredLock guard(mutex_);
  // fmt prints uint8_t as a number, so {1, 0, 0} becomes "1.0.0".
  return fmt::format("{}.{}.{}", firmwareVersion_[0], firmwareVersion_[1], firmwareVersion_[2]);
}

std::string HandshakeImpl::ExpectedFirmwareVersion() const { return kExpectedFirmwareVersion; }

std::string HandshakeImpl::SerialNumber() const {
  MonitoredLock guard(mutex_);
  auto it = parameters_.find(paramProductSerialNumber);
  if (it == parameters_.end()) return {};
  // The value is zero-padded to eight digits, so 0x1A2B gives "00001A2B".
  return fmt::format("{:08X}", it->second);
}

std::string HandshakeImpl::DisplayName() const {
  MonitoredLock guard(mutex_);
  return ExtractStringFromParams(parameters_, paramShortProductNameStr, kShortProductNameParams);
}

std::string HandshakeImpl::ModelNumber() const {
  MonitoredLock guard(mutex_);
  return ExtractStringFromParams(parameters_, paramModelStr, kModelParams);
}

std::vector<protocol::InputDefinitionPtr> HandshakeImpl::Inputs() const {
  MonitoredLock guard(mutex_);
  std::vector<protocol::InputDefinitionPtr> inputs;
  inputs.reserve(inputs_.size());
  for (const auto& in : inputs_) {
    // FromWire is only called for sensor types in 1..25. A type of 0, or one above 25, becomes
    // Unknown.
    const protocol::InputType type = in.SensorType >= 1 && in.SensorType <= kLastKnownSensorType
                                         ? resources::FromWire<protocol::InputType>(in.SensorType)
                                         : protocol::InputType::Unknown;
    inputs.push_back(protocol::NewInputDefinition(protocol::InputID(in.InputID), type,
                                                  ParameterAsFloat(parameters_, in.CutoffMinParamID),
                                                  ParameterAsFloat(parameters_, in.CutoffMaxParamID)));
  }
  return inputs;
}

std::vector<protocol::OutputDefinitionPtr> HandshakeImpl::Outputs() const {
  MonitoredLock guard(mutex_);
  std::vector<protocol::OutputDefinitionPtr> outputs;
  outputs.reserve(outputs_.size());
  for (const auto& out : outputs_) {
    std::vector<protocol::OutputProtocolDefinitionPtr> protocols;
    protocols.reserve(out.SupportedProtocols.size());
    for (const auto& p : out.SupportedProtocols) {
      protocols.push_back(protocol::NewOutputProtocolDefinition(
          resources::FromWire<protocol::OutputProtocolType>(p.ProtocolType), p.Min, p.Max, p.Step, p.Default));
    }
    // The output is checked only after its protocols are converted, so its protocol list decides
    // whether it is kept.
    if (protocols.empty()) {
      LOG("Warning: hardware protocol implementation requires at least one output protocol for each output upon "
          "handshaking. Skipping this output.");
      continue;
    }
    outputs.push_back(protocol::NewOutputDefinition(protocol::OutputID(out.OutputID), protocol::InputID(out.InputID),
                                                    resources::FromWire<protocol::OutputType>(out.OutputType),
                                                    std::move(protocols)));
  }
  return outputs;
}

std::vector<protocol::InputGroupPtr> HandshakeImpl::InputGroups() const { return {}; }

std::shared_ptr<HandshakeImpl> NewHandshake() { return std::make_shared<HandshakeImpl>(); }

}  // namespace thraxel::gen2
