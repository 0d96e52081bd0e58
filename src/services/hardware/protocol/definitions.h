#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "services/hardware/protocol/types.h"

// What a board tells about its inputs and outputs when it connects. Every
// definition is immutable once built and is shared as shared_ptr<const ...>.
namespace thraxel::protocol {

// A closed range of values.
struct Range {
  float Min = 0;
  float Max = 0;

  bool operator==(const Range&) const = default;
};

// One input of a board.
class InputDefinition {
 public:
  virtual ~InputDefinition() = default;

  // The input's number on its board.
  virtual protocol::InputID ID() const = 0;

  // The input's system cutoff range: the board's own safe range. The core
  // turns it into the system limits of the input's signal, outside which the
  // outputs are cut off.
  virtual Range SystemRange() const = 0;

  virtual InputType Type() const = 0;
};

// One output protocol an output can run, with the range of its target value.
class OutputProtocolDefinition {
 public:
  virtual ~OutputProtocolDefinition() = default;

  // The value the output holds while inactive.
  virtual float Default() const = 0;
  // Bounds of the target value.
  virtual float Max() const = 0;
  virtual float Min() const = 0;
  // Resolution of the target value.
  virtual float Step() const = 0;
  virtual OutputProtocolType Type() const = 0;
};

using InputDefinitionPtr = std::shared_ptr<const InputDefinition>;
using OutputProtocolDefinitionPtr = std::shared_ptr<const OutputProtocolDefinition>;

// One output of a board.
class OutputDefinition {
 public:
  virtual ~OutputDefinition() = default;

  // The output's number on its board.
  virtual OutputID ID() const = 0;

  // The board input whose samples report the output's value. It always names
  // an input of the same handshake.
  virtual protocol::InputID InputID() const = 0;

  // The output protocols the output can run, in the board's order; never empty
  // in a handshake. The first is the one an output gets when the board connects.
  virtual std::vector<OutputProtocolDefinitionPtr> SupportedProtocols() const = 0;

  virtual OutputType Type() const = 0;
};

using OutputDefinitionPtr = std::shared_ptr<const OutputDefinition>;

// A set of inputs that belong together. No board defines any today.
class InputGroup {
 public:
  virtual ~InputGroup() = default;

  virtual std::vector<InputDefinitionPtr> Inputs() const = 0;
  virtual InputGroupType Type() const = 0;
};

using InputGroupPtr = std::shared_ptr<const InputGroup>;

// The standard values. Every board protocol and the API layer build their
// definitions with these.
InputDefinitionPtr NewInputDefinition(protocol::InputID id, InputType it, float min, float max);

OutputProtocolDefinitionPtr NewOutputProtocolDefinition(OutputProtocolType pt, float min, float max, float step,
                                                        float defaultValue);

OutputDefinitionPtr NewOutputDefinition(OutputID oid, protocol::InputID iid, OutputType ot,
                                        std::vector<OutputProtocolDefinitionPtr> protocols);

InputGroupPtr NewInputGroup(InputGroupType groupType, std::vector<InputDefinitionPtr> inputs);

// The definition of protocol `pt` among `definition`'s supported protocols, or
// nullptr when the output does not support it.
OutputProtocolDefinitionPtr FindSupportedProtocol(const OutputDefinition& definition, OutputProtocolType pt);

}  // namespace thraxel::protocol
