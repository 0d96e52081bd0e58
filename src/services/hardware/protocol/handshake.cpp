/*
 * Provides the standard handshake value. NewHandshake moves the given fields into a HandshakeImpl,
 * and each accessor returns its stored field by value. The vectors are copies, but the definitions
 * they point to are shared.
 */
#include "services/hardware/protocol/handshake.h"

#include <utility>

namespace thraxel::protocol {
namespace {

class HandshakeImpl final : public Handshake {
 public:
  explicit HandshakeImpl(HandshakeFields fields) : fields_(std::move(fields)) {}

  std::string DisplayName() const override { return fields_.displayName; }
  std::string ExpectedFirmwareVersion() const override { return fields_.expectedFirmwareVersion; }
  std::string FirmwareVersion() const override { return fields_.firmwareVersion; }
  std::vector<InputGroupPtr> InputGroups() const override { return fields_.inputGroups; }
  std::vector<InputDefinitionPtr> Inputs() const override { return fields_.inputs; }
  std::string ModelNumber() const override { return fields_.modelNumber; }
  std::vector<OutputDefinitionPtr> Outputs() const override { return fields_.outputs; }
  std::string SerialNumber() const override { return fields_.serialNumber; }

 private:
  // Const, so a handshake never changes after construction and concurrent reads do not race.
  const HandshakeFields fields_;
};

}  // namespace

// Returned as a pointer to const, so holders can only read it.
HandshakePtr NewHandshake(HandshakeFields fields) { return std::make_shared<HandshakeImpl>(std::move(fields)); }

}  // namespace thraxel::protocol
