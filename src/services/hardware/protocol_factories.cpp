/*
 * Builds the default protocol factories: serial board paths become gen2 protocols, and simulated
 * board paths become simulated protocols sampling at a fixed rate.
 */
#include "services/hardware/protocol_factories.h"

#include "services/hardware/protocol/gen2/gen2_protocol.h"
#include "services/hardware/protocol/simulated/simulated.h"

namespace thraxel::hardware {

namespace {
// The sample rate handed to every simulated protocol these factories make.
constexpr float kSimulatedSampleRateHz = 50;
}  // namespace

ProtocolFactories DefaultProtocolFactories() {
  return {
      .serial = [](const std::string& path) -> Result<protocol::ProtocolPtr> { return gen2::NewGen2Protocol(path); },
      .simulated = [](const std::string& path) -> Result<protocol::ProtocolPtr> {
        return simulated::NewSimulatedProtocol(path, kSimulatedSampleRateHz);
      },
  };
}

}  // namespace thraxel::hardware
