#pragma once

#include <cstdint>

#include "resources/sample.h"
#include "resources/strong_id.h"
#include "resources/wire_enum.h"

// Numbers and enumerations shared by every board protocol. The numeric values
// are part of the API and of the configuration file: never renumber them.
// Enumerations cross to and from their numbers with resources::ToWire and
// resources::FromWire.
namespace thraxel::protocol {

// Number of an input on its board (gen2 boards number them with one byte).
// Not to be confused with resources::InputID, the process-wide identifier of
// an input, whose InputID field carries this number.
using InputID = resources::InputNumber;

// Number of an output on its board.
using OutputID = resources::StrongID<struct OutputIDTag>;

// Kind of an output. Same numbers as the API's OutputType (SERVO is Generic).
enum class OutputType : int32_t {
  Unknown = 0,
  ESC = 1,
  Generic = 2,
};

// Signal protocol an output drives its ESC or servo with. Same numbers as the
// API's and the configuration file's OutputProtocolType.
enum class OutputProtocolType : int32_t {
  Unknown = 0,
  StandardPwm50Hz = 1,
  StandardPwm100Hz = 2,
  StandardPwm200Hz = 3,
  StandardPwm300Hz = 4,
  StandardPwm400Hz = 5,
  StandardPwm500Hz = 6,
  Dshot150 = 7,
  Dshot300 = 8,
  Dshot600 = 9,
  Dshot1200 = 10,
  Oneshot42 = 11,
  Oneshot125 = 12,
  Multishot = 13,
};

// Kind of a group of inputs that belong together.
enum class InputGroupType : int32_t {
  Unknown = 0,
  DifferentialForce = 1,
};

// Kinds of board inputs. Same numbers as the API's InputType enumeration; a
// value is passed between the two unchanged.
using resources::InputType;

}  // namespace thraxel::protocol

template <>
struct fmt::formatter<thraxel::protocol::OutputType>
    : thraxel::resources::WireEnumFormatter<thraxel::protocol::OutputType> {};
template <>
struct fmt::formatter<thraxel::protocol::OutputProtocolType>
    : thraxel::resources::WireEnumFormatter<thraxel::protocol::OutputProtocolType> {};
template <>
struct fmt::formatter<thraxel::protocol::InputGroupType>
    : thraxel::resources::WireEnumFormatter<thraxel::protocol::InputGroupType> {};
