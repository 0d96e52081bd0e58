#pragma once

#include <cstdint>

#include "services/hardware/protocol/types.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// Enumerations between the core and the API. Input types, output protocols and
// powertrain signal types carry the same numbers on both sides; output types and
// cutoff sources do not quite.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// OutputType::ESC -> ESC, OutputType::Generic -> SERVO, anything else unknown.
pb::OutputType ProtocolOutputTypeToPbOutputType(protocol::OutputType type);
protocol::OutputType PbOutputTypeToProtocolOutputType(int type);

// The number unchanged (a number the schema does not know is passed on, as
// proto3 open enumerations do).
pb::OutputProtocolType ProtocolTypeToPbProtocolType(protocol::OutputProtocolType type);
protocol::OutputProtocolType PbProtocolTypeToProtocolType(int type);
pb::InputType InputTypeToPbInputType(resources::InputType type);
resources::InputType PbInputTypeToInputType(int type);

// The core's cutoff sources, by number: 1 no client, 2 manual, 3 signal,
// 4 board disconnected, 5 board connected. Sources 4 and 5 swap numbers on the
// wire (HARDWARE_DISCONNECTED is 5, HARDWARE_CONNECTED 4); anything else is
// UNKNOWN_CUTOFF_CONDITION_TYPE.
pb::CutoffConditionType CutoffSourceToPbCutoffConditionType(int32_t source);

// Powertrain signal types 1 to 5 keep their numbers; anything else is 0.
pb::PowertrainSignalType PowertrainSignalTypeToPbPowertrainSignalType(int32_t type);

}  // namespace thraxel::apis::v1
