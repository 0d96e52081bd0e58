/*
 * Busy is derived from four in-progress flags rather than stored; Clear empties runtimeError
 * rather than restoring its initial text.
 */
#include "services/hardware/board_flags.h"

namespace thraxel::hardware {

bool BoardFlags::Busy() const { return firmwareFlashing || connecting || syncing || resetting; }

void BoardFlags::Clear() {
  syncing = false;
  synced = false;
  connecting = false;
  ready = false;
  firmwareFlashing = false;
  syncError.reset();
  firmwareFlashError.reset();
  connectionError.reset();
  runtimeError.clear();
}

}  // namespace thraxel::hardware
