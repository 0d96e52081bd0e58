#pragma once

#include <memory>

#include "managers/core/io/input.h"
#include "managers/core/io/output.h"

namespace thraxel::core {

// Where core boards report changes: the core manager. Every call returns
// promptly (changes are queued or coalesced, never lost and never waited for),
// so callers may hold their own locks and run on scheduler threads.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;

  virtual void InputChanged(InputPtr input) = 0;
  virtual void OutputChanged(OutputPtr output) = 0;
  // A manual target or protocol change was accepted: the running action
  // sequence is to be cleared.
  virtual void ClearActionSequenceRequested() = 0;
};

// Told about every core input and output a board creates: the powertrains.
// Called by the board follower, outside the board's lock.
class IoListener {
 public:
  virtual ~IoListener() = default;

  virtual void InputCreated(InputPtr input) = 0;
  // The listener learns of the output's closing through the output's Watch.
  virtual void OutputCreated(OutputPtr output) = 0;
};

}  // namespace thraxel::core
