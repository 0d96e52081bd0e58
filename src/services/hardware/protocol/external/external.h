#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "resources/error.h"
#include "resources/sample.h"
#include "services/hardware/protocol/protocol.h"

// The external board: a board that exists only in the client. The client reads
// its own measurement hardware and writes the samples into the Core
// (WriteSample), and it drives its outputs itself after reading the targets the
// Core keeps for them. The rest of the system treats it like any other board.
//
// Definitions: the client's input definitions, followed by one value input per
// output (type OutputValueEscSignal, system range 0 to 0, numbered by the
// output definition's InputID), and the client's outputs. Every output runs the
// one protocol it lists, which must be OutputProtocolType::Unknown (0). Close
// discards the client's definitions: a board initialised again after a Close
// (also after Reset or FlashFirmware) has no inputs and no outputs, a new
// random serial number and the default names. The parameter store and the
// registered sinks survive Close.
//
// Timed targets follow the serial boards' rules. While connected, a pass on the
// shared scheduler every 1 ms handles the 10 ms ticks that are due: at a tick
// at time t, each output's pending entries not after t are taken and the last
// of them becomes the output's target. Applying an entry cannot fail (entries
// are checked when appended, and Close drops them together with the outputs),
// so nothing is ever sent on Errors.
//
// The parameter store starts as (1, 0x1234), (2, 0x5678), (3, 0x9ABC).
// ClearBoardParameters erases it by setting the data of every entry to 0: the
// entries stay, so that SetBoardParameter can store them again.
namespace thraxel::external {

// The external board's protocol, with the entry for the client's samples.
class ExternalHardware : public protocol::Protocol {
 public:
  // Hands one sample, unchanged, to the sink registered for `input`; "invalid
  // input ID" when there is none. The sink is called with the board's lock held.
  virtual Status WriteSample(protocol::InputID input, resources::TimePoint time, bool active, float value) = 0;
};

// How long the external board pretends its slow operations take.
struct Delays {
  std::chrono::milliseconds initialize{1000};
  std::chrono::milliseconds flashFirmware{1000};
  std::chrono::milliseconds parameters{500};
};

// A closed external board with the path `fakePath` and the client's
// definitions. Empty names keep the defaults: display name "External
// hardware", model number "External" and 4 random letters or digits as serial
// number. Every output definition must list exactly one protocol, of type
// OutputProtocolType::Unknown.
Result<std::shared_ptr<ExternalHardware>> NewExternalHardware(const std::string& fakePath,
                                                              std::vector<protocol::InputDefinitionPtr> inputs,
                                                              std::vector<protocol::OutputDefinitionPtr> outputs,
                                                              const std::string& displayName,
                                                              const std::string& modelNumber,
                                                              const std::string& serialNumber);

// The same with other durations for the slow operations (tests).
Result<std::shared_ptr<ExternalHardware>> NewExternalHardware(const std::string& fakePath,
                                                              std::vector<protocol::InputDefinitionPtr> inputs,
                                                              std::vector<protocol::OutputDefinitionPtr> outputs,
                                                              const std::string& displayName,
                                                              const std::string& modelNumber,
                                                              const std::string& serialNumber, Delays delays);

}  // namespace thraxel::external
