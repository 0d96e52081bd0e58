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
inline constexpr OutputType OutputTypeUnknown = 0;
inline constexpr OutputType OutputTypeESC = 1;
inline constexpr OutputType OutputTypeGeneric = 2;

// Signal protocol an output drives its ESC or servo with. Same numbers as the
// API's and the configuration file's OutputProtocolType.
using OutputProtocolType = int32_t;
inline constexpr OutputProtocolType OutputProtocolUnknown = 0;
inline constexpr OutputProtocolType OutputProtocolStandardPwm50Hz = 1;
inline constexpr OutputProtocolType OutputProtocolStandardPwm100Hz = 2;
inline constexpr OutputProtocolType OutputProtocolStandardPwm200Hz = 3;
inline constexpr OutputProtocolType OutputProtocolStandardPwm300Hz = 4;
inline constexpr OutputProtocolType OutputProtocolStandardPwm400Hz = 5;
inline constexpr OutputProtocolType OutputProtocolStandardPwm500Hz = 6;
inline constexpr OutputProtocolType OutputProtocolDshot150 = 7;
inline constexpr OutputProtocolType OutputProtocolDshot300 = 8;
inline constexpr OutputProtocolType OutputProtocolDshot600 = 9;
inline constexpr OutputProtocolType OutputProtocolDshot1200 = 10;
inline constexpr OutputProtocolType OutputProtocolOneshot42 = 11;
inline constexpr OutputProtocolType OutputProtocolOneshot125 = 12;
inline constexpr OutputProtocolType OutputProtocolMultishot = 13;

// Kind of a group of inputs that belong together.
using InputGroupType = int32_t;
inline constexpr InputGroupType InputGroupTypeUnknown = 0;
inline constexpr InputGroupType InputGroupTypeDifferentialForce = 1;

// Kinds of board inputs (resources::InputType). Same numbers as the API's
// InputType enumeration; a value is passed between the two unchanged.
using resources::InputType;
inline constexpr InputType InputTypeUnknown = 0;
inline constexpr InputType InputTypeUncalibratedLoadCell = 1;
inline constexpr InputType InputTypeUncalibratedMainHVInput = 2;
inline constexpr InputType InputTypeUncalibratedHallCurrent = 3;
inline constexpr InputType InputTypeUncalibratedGeneralAnalogInput = 4;
inline constexpr InputType InputTypeUncalibratedPT100 = 5;
inline constexpr InputType InputTypeVoltageHVInput = 6;
inline constexpr InputType InputTypeVoltageGeneralAnalogInput = 7;
inline constexpr InputType InputTypeCurrentHallCurrent = 8;
inline constexpr InputType InputTypeForceFX = 9;
inline constexpr InputType InputTypeForceFY = 10;
inline constexpr InputType InputTypeForceFZ = 11;
inline constexpr InputType InputTypeTorqueMX = 12;
inline constexpr InputType InputTypeTorqueMY = 13;
inline constexpr InputType InputTypeTorqueMZ = 14;
inline constexpr InputType InputTypeRotationSpeed = 15;
inline constexpr InputType InputTypeOutputValueEscSignal = 16;
inline constexpr InputType InputTypeOutputValueServoSignal = 17;
inline constexpr InputType InputTypeAccelerometerAX = 18;
inline constexpr InputType InputTypeAccelerometerAY = 19;
inline constexpr InputType InputTypeAccelerometerAZ = 20;
inline constexpr InputType InputTypeAccelerometerVibrationLevel = 21;
inline constexpr InputType InputTypeTemperatureIR = 22;
inline constexpr InputType InputTypeTemperaturePT100 = 23;
inline constexpr InputType InputTypeAirspeedDifferentialPressure = 24;
inline constexpr InputType InputTypeVoltageVin = 25;

}  // namespace thraxel::protocol
