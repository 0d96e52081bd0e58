#pragma once

#include <string>

#include "managers/core/powertrains/powertrain.h"
#include "managers/core/powertrains/types.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// Powertrains in the API. The five measurement slots and the four component
// titles have fields of their own; the numbers are those of the core's
// PowertrainInputType and PowertrainComponentType.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// The slot's source name field: voltage, current, thrust, torque, rotation speed.
std::string* MutableSlotName(pb::Powertrain& message, core::PowertrainInputType slot);
// The component's title field: ESC, motor, propeller, power source.
std::string* MutableComponentTitle(pb::Powertrain& message, core::PowertrainComponentType type);

// The powertrain as it is now: derived signals in ascending order of type,
// source names of its slots and extra inputs (empty for an empty slot), output
// names of its throttle and extra outputs, component titles.
pb::Powertrain PowertrainToPbPowertrain(const core::Powertrain& powertrain);

}  // namespace thraxel::apis::v1
