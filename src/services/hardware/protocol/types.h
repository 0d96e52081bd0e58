#pragma once

#include <cstdint>

#include "resources/sample.h"

// Numbers and enumerations shared by every board protocol. The numeric values
// are part of the API and of the configuration file: never renumber them.
namespace thraxel::protocol {

// Number of an input on its board (gen2 boards number them with one byte).
// Not to be confused with resources::InputID, the process-wide identifier of
// an input, whose InputID field carries this number.
using InputID = int64_t;

// Number of an output on its board.
using OutputID = int64_t;

// Kind of an output. Same numbers as the API's OutputType (SERVO is Generic).
using OutputType = int32_t;
inline constexpr OutputType OutputType::Unknown = 0;
inline constexpr OutputType OutputType::ESC = 1;
inline constexpr OutputType OutputType::Generic = 2;

// Signal protocol an output drives its ESC or servo with. Same numbers as the
// API's and the configuration file's OutputProtocolType.
using OutputProtocolType = int32_t;
inline constexpr OutputProtocolType OutputProtocolType::Unknown = 0;
inline constexpr OutputProtocolType OutputProtocolType::StandardPwm50Hz = 1;
inline constexpr OutputProtocolType OutputProtocolType::StandardPwm100Hz = 2;
inline constexpr OutputProtocolType OutputProtocolType::StandardPwm200Hz = 3;
inline constexpr OutputProtocolType OutputProtocolType::StandardPwm300Hz = 4;
inline constexpr OutputProtocolType OutputProtocolType::StandardPwm400Hz = 5;
inline constexpr OutputProtocolType OutputProtocolType::StandardPwm500Hz = 6;
inline constexpr OutputProtocolType OutputProtocolType::Dshot150 = 7;
inline constexpr OutputProtocolType OutputProtocolType::Dshot300 = 8;
inline constexpr OutputProtocolType OutputProtocolType::Dshot600 = 9;
inline constexpr OutputProtocolType OutputProtocolType::Dshot1200 = 10;
inline constexpr OutputProtocolType OutputProtocolType::Oneshot42 = 11;
inline constexpr OutputProtocolType OutputProtocolType::Oneshot125 = 12;
inline constexpr OutputProtocolType OutputProtocolType::Multishot = 13;

// Kind of a group of inputs that belong together.
using InputGroupType = int32_t;
inline constexpr InputGroupType InputGroupType::Unknown = 0;
inline constexpr InputGroupType InputGroupType::DifferentialForce = 1;

// Kinds of board inputs (resources::InputType). Same numbers as the API's
// InputType enumeration; a value is passed between the two unchanged.
using resources::InputType;
inline constexpr InputType InputType::Unknown = 0;
inline constexpr InputType InputType::UncalibratedLoadCell = 1;
inline constexpr InputType InputType::UncalibratedMainHVInput = 2;
inline constexpr InputType InputType::UncalibratedHallCurrent = 3;
inline constexpr InputType InputType::UncalibratedGeneralAnalogInput = 4;
inline constexpr InputType InputType::UncalibratedPT100 = 5;
inline constexpr InputType InputType::VoltageHVInput = 6;
inline constexpr InputType InputType::VoltageGeneralAnalogInput = 7;
inline constexpr InputType InputType::CurrentHallCurrent = 8;
inline constexpr InputType InputType::ForceFX = 9;
inline constexpr InputType InputType::ForceFY = 10;
inline constexpr InputType InputType::ForceFZ = 11;
inline constexpr InputType InputType::TorqueMX = 12;
inline constexpr InputType InputType::TorqueMY = 13;
inline constexpr InputType InputType::TorqueMZ = 14;
inline constexpr InputType InputType::RotationSpeed = 15;
inline constexpr InputType InputType::OutputValueEscSignal = 16;
inline constexpr InputType InputType::OutputValueServoSignal = 17;
inline constexpr InputType InputType::AccelerometerAX = 18;
inline constexpr InputType InputType::AccelerometerAY = 19;
inline constexpr InputType InputType::AccelerometerAZ = 20;
inline constexpr InputType InputType::AccelerometerVibrationLevel = 21;
inline constexpr InputType InputType::TemperatureIR = 22;
inline constexpr InputType InputType::TemperaturePT100 = 23;
inline constexpr InputType InputType::AirspeedDifferentialPressure = 24;
inline constexpr InputType InputType::VoltageVin = 25;

}  // namespace thraxel::protocol
