/*
 * Builds the immutable protocol definitions behind the interfaces of definitions.h. Each factory
 * wraps its arguments in a private final implementation made with std::make_shared and returns it
 * as a shared pointer to const, so callers see only the abstract interface. Every implementation
 * sets its values once, as const members in the constructor, and its getters return them
 * unchanged. FindSupportedProtocol walks an output's protocol list to find one protocol type.
 */
#include "services/hardware/protocol/definitions.h"

#include <utility>

namespace thraxel::protocol {
namespace {

class InputDefinitionImpl final : public InputDefinition {
 public:
  // min and max are stored as given, and nothing checks that min is not above max.
  InputDefinitionImpl(protocol::InputID id, InputType it, float min, float max) : id_(id), it_(it), range_{min, max} {}

  protocol::InputID ID() const override { return id_; }
  Range SystemRange() const override { return range_; }
  InputType Type() const override { return it_; }

 private:
  const protocol::InputID id_;
  const InputType it_;
  const Range range_;
};

class OutputProtocolImpl final : public OutputProtocolDefinition {
 public:
  OutputProtocolImpl(OutputProtocolType pt, float min, float max, float step, float defaultValue)
      : pt_(pt), min_(min), max_(max), step_(step), default_(defaultValue) {}

  float Default() const override { return default_; }
  float Max() const override { return max_; }
  float Min() const override { return min_; }
  float Step() const override { return step_; }
  OutputProtocolType Type() const override { return pt_; }

 private:
  const OutputProtocolType pt_;
  const float min_;
  const float max_;
  const float step_;
  const float default_;
};

class OutputDefinitionImpl final : public OutputDefinition {
 public:
  OutputDefinitionImpl(OutputID oid, protocol::InputID iid, OutputType ot,
                       std::vector<OutputProtocolDefinitionPtr> protocols)
      : oid_(oid), iid_(iid), ot_(ot), protocols_(std::move(protocols)) {}

  OutputID ID() const override { return oid_; }
  protocol::InputID InputID() const override { return iid_; }
  // Returns the vector by value, so a caller may keep or change its copy without touching the
  // definition. The elements still point to the same shared protocol definitions.
  std::vector<OutputProtocolDefinitionPtr> SupportedProtocols() const override { return protocols_; }
  OutputType Type() const override { return ot_; }

 private:
  const OutputID oid_;
  const protocol::InputID iid_;
  const OutputType ot_;
  const std::vector<OutputProtocolDefinitionPtr> protocols_;
};

class InputGroupImpl final : public InputGroup {
 public:
  InputGroupImpl(InputGroupType groupType, std::vector<InputDefinitionPtr> inputs)
      : type_(groupType), inputs_(std::move(inputs)) {}

  std::vector<InputDefinitionPtr> Inputs() const override { return inputs_; }
  InputGroupType Type() const override { return type_; }

 private:
  const InputGroupType type_;
  const std::vector<InputDefinitionPtr> inputs_;
};

}  // namespace

InputDefinitionPtr NewInputDefinition(protocol::InputID id, InputType it, float min, float max) {
  return std::make_shared<InputDefinitionImpl>(id, it, min, max);
}

OutputProtocolDefinitionPtr NewOutputProtocolDefinition(OutputProtocolType pt, float min, float max, float step,
                                                        float defaultValue) {
  return std::make_shared<OutputProtocolImpl>(pt, min, max, step, defaultValue);
}

OutputDefinitionPtr NewOutputDefinition(OutputID oid, protocol::InputID iid, OutputType ot,
                                        std::vector<OutputProtocolDefinitionPtr> protocols) {
  return std::make_shared<OutputDefinitionImpl>(oid, iid, ot, std::move(protocols));
}

InputGroupPtr NewInputGroup(InputGroupType groupType, std::vector<InputDefinitionPtr> inputs) {
  return std::make_shared<InputGroupImpl>(groupType, std::move(inputs));
}

// Searches in the board's order, skips null entries and returns the first match, so a type listed
// twice resolves to its earliest entry. For example, with protocols {A, null, B}, asking for B's
// type returns B, and asking for a type not listed returns nullptr.
OutputProtocolDefinitionPtr FindSupportedProtocol(const OutputDefinition& definition, OutputProtocolType pt) {
  for (const auto& p : definition.SupportedProtocols()) {
    if (p && p->Type() == pt) return p;
  }
  return nullptr;
}

}  // namespace thraxel::protocol
