#pragma once

#include <optional>
#include <string>

#include "resources/error.h"

namespace thraxel::hardware {

// The status flags of one board, guarded by the board's lock.
struct BoardFlags {
  // Not connected and not being connected.
  bool disconnected = true;
  // An Initialize is running.
  bool connecting = false;
  // The last Initialize succeeded.
  bool ready = false;
  // Result of the last synchronisation run.
  std::optional<Error> syncError;
  bool firmwareFlashing = false;
  // Result of the last firmware flash.
  std::optional<Error> firmwareFlashError;
  // Result of the last Initialize, or the retry limit of the port polling.
  std::optional<Error> connectionError;
  // The last run-time error.
  std::string runtimeError = "new board";
  // A synchronisation run includes the board.
  bool syncing = false;
  bool resetting = false;
  // The last synchronisation run succeeded.
  bool synced = false;

  // One of the long operations runs: flashing, connecting, synchronising or
  // resetting.
  bool Busy() const;

  // Forgets the outcome of earlier operations: clears syncing, synced,
  // connecting, ready, firmwareFlashing, the three errors and runtimeError.
  // Leaves disconnected and resetting alone.
  void Clear();
};

}  // namespace thraxel::hardware
