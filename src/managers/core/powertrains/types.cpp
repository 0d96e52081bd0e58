/*
 * Maps an input type to the one powertrain slot it may fill, if any.
 */
#include "managers/core/powertrains/types.h"

namespace thraxel::core {

std::optional<PowertrainInputType> CompatibleSlot(resources::InputType type) {
  using resources::InputType;
  // Only five input types have a slot; every other type reaches the default and yields nullopt, so
  // it fills no slot.
  switch (type) {
    case InputType::VoltageHVInput:
      return PowertrainInputType::VoltageHVInput;
    case InputType::CurrentHallCurrent:
      return PowertrainInputType::CurrentHallCurrent;
    case InputType::ForceFZ:
      return PowertrainInputType::ForceFZ;
    case InputType::TorqueMZ:
      return PowertrainInputType::TorqueMZ;
    // This is the one case whose slot name differs from its input type's name.
    case InputType::RotationSpeed:
      return PowertrainInputType::RotationSpeedFrequency;
    default:
      return std::nullopt;
  }
}

}  // namespace thraxel::core
