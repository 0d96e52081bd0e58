#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace thraxel::gen2 {

// The ID of a board parameter.
using ParameterType = uint32_t;

// The board's parameter store, from ID to value.
using ParameterMap = std::map<ParameterType, uint32_t>;

// Parameter IDs with a meaning to the Core. Other IDs are the cutoff
// parameters named by the input definitions, or belong to the board alone.
inline constexpr ParameterType paramProductSerialNumber = 104;  // one uint32
inline constexpr ParameterType paramShortProductNameStr = 106;  // first of 25: the display name
inline constexpr ParameterType paramModelStr = 131;             // first of 6: the model number
inline constexpr int kShortProductNameParams = 25;
inline constexpr int kModelParams = 6;

// Text spread over `count` consecutive parameters from `startIndex` on, four
// characters each from the least significant byte. A byte 0x00 or 0xFF ends
// the text; a missing parameter makes the whole text empty.
std::string ExtractStringFromParams(const ParameterMap& parameters, ParameterType startIndex, int count);

}  // namespace thraxel::gen2
