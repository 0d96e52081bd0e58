#pragma once

#include <string>

#include "benchmark/benchmark.pb.h"
#include "managers/core/io/capabilities.h"
#include "managers/core/io/ids.h"
#include "resources/sample.h"
#include "services/hardware/board.h"

// The records that core boards, inputs and outputs give to the system
// snapshot of recorded tests.
namespace thraxel::core {

struct InputRecordFields {
  resources::InputID id;
  resources::InputType type = resources::InputType::Unknown;
  InputCapabilities capabilities;
  resources::SignalID signalID = 0;
  resources::SignalID rawSignalID = 0;
  std::string alias;
  bool reversed = false;
  int32_t divider = 1;
  float tareOffset = 0;
  bool closed = false;
  // Limits of the user signal.
  float userMin = 0;
  float userMax = 0;
  bool hasUserMin = false;
  bool hasUserMax = false;
  float systemMin = 0;
  float systemMax = 0;
};

::benchmark::Input InputRecord(const InputRecordFields& fields);

::benchmark::Output OutputRecord(const OutputID& id, const resources::InputID& linkedInput, protocol::OutputType type,
                                 const std::string& alias, protocol::OutputProtocolType protocol, bool closed);

// The board's state now: path, flags and, once it has one, its handshake.
::benchmark::Board BoardRecord(hardware::Board& board);

}  // namespace thraxel::core
