#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "resources/error.h"
#include "resources/sample.h"
#include "resources/signal_source.h"
#include "services/hardware/protocol/types.h"

// Resource names of the API and their parsers. A board is named by its path in
// the hardware service, taken literally: nothing is escaped or decoded, so a
// path such as "/dev/ttyUSB0" gives the name "/boards//dev/ttyUSB0".
//
// Every parser splits the whole name at each occurrence of its separator and
// ignores the text in front of the first one.
namespace thraxel::apis::v1 {

inline constexpr std::string_view kBoardsPrefix = "/boards/";
inline constexpr std::string_view kInputsSeparator = "/inputs/";
inline constexpr std::string_view kOutputsSeparator = "/outputs/";
inline constexpr std::string_view kSignalsPrefix = "/signals/";
inline constexpr std::string_view kPowertrainsPrefix = "/powertrains/";
inline constexpr std::string_view kTransformationsPrefix = "/transformations/";
inline constexpr std::string_view kTestsPrefix = "/tests/";

// One output of one board, as an output name addresses it.
struct BoardOutputID {
  std::string BoardID;
  protocol::OutputID OutputID{0};

  bool operator==(const BoardOutputID&) const = default;
};

std::string BoardPathToName(std::string_view path);
std::string InputIDToName(const resources::InputID& id);
std::string OutputIDToName(const BoardOutputID& id);
std::string SignalIDToName(resources::SignalID id);
std::string PowertrainIDToName(int64_t id);
std::string TransformationIDToName(std::string_view id);
std::string TestUUIDToName(std::string_view uuid);
// The input or transformation name of the source.
std::string SignalSourceToName(const resources::SignalSource& source);

// "board name of incorrect format" unless the name holds "/boards/" exactly once.
Result<std::string> BoardNameToID(std::string_view name);
// "output name of incorrect format" unless the name holds "/boards/" and then
// "/outputs/" exactly once each; a number that does not parse gives the number
// parser's error. The board identifier may be empty.
Result<BoardOutputID> OutputNameToOutputID(std::string_view name);
// "powertrain name field of incorrect format", or the number parser's error.
Result<int64_t> PowertrainNameToPowertrainID(std::string_view name);
// "test name of incorrect format"; the identifier itself is not checked.
Result<std::string> TestNameToUUID(std::string_view name);
// A sample's signal name: "/signals/12" and "12" both give 12; a name whose
// number does not parse gives 0 (no error: samples written by clients address
// signals leniently).
resources::SignalID SignalNameToSignalID(std::string_view name);

}  // namespace thraxel::apis::v1
