#include "services/hardware/protocol/gen2/gen2_protocol_impl.h"

namespace thraxel::gen2 {

// Firmware flashing is not part of this connection yet. The image is refused
// before anything is sent, so the connection stays as it was.
Status gen2Protocol::FlashFirmware(std::optional<std::vector<uint8_t>> /*image*/) {
  return Error(path_ + ": firmware flashing is not available yet");
}

}  // namespace thraxel::gen2
