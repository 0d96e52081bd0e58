/*
 * Formats API resource names by joining a prefix or separator with an ID, and parses them back.
 * The parsers split on the prefix and require exactly two pieces, then parse any number part. They
 * return the Result's error when the name does not fit. The signal parser never fails and falls
 * back to 0 instead.
 */
#include "apis/v1/converters/names.h"

#include <vector>

#include "resources/parse_int.h"
#include "resources/split.h"

namespace thraxel::apis::v1 {
namespace {

using resources::Split;

// Concatenates the prefix and the rest with no separator added or escaping done.
std::string Join(std::string_view prefix, std::string_view rest) {
  std::string name(prefix);
  name += rest;
  return name;
}

}  // namespace

std::string BoardPathToName(std::string_view path) { return Join(kBoardsPrefix, path); }

std::string InputIDToName(const resources::InputID& id) {
  // For board "b1" and input 3, this gives "/boards/b1/inputs/3".
  return BoardPathToName(id.BoardID) + std::string(kInputsSeparator) + std::to_string(id.InputID.Value());
}

std::string OutputIDToName(const BoardOutputID& id) {
  return BoardPathToName(id.BoardID) + std::string(kOutputsSeparator) + std::to_string(id.OutputID.Value());
}

std::string SignalIDToName(resources::SignalID id) { return Join(kSignalsPrefix, std::to_string(id)); }

std::string PowertrainIDToName(int64_t id) { return Join(kPowertrainsPrefix, std::to_string(id)); }

std::string TransformationIDToName(std::string_view id) { return Join(kTransformationsPrefix, id); }

std::string TestUUIDToName(std::string_view uuid) { return Join(kTestsPrefix, uuid); }

std::string SignalSourceToName(const resources::SignalSource& source) {
  if (source.HasInput()) return InputIDToName(source.Input());
  if (source.HasTransformation()) return TransformationIDToName(source.Transformation());
  // A source with neither an input nor a transformation gives an empty name.
  return {};
}

Result<std::string> BoardNameToID(std::string_view name) {
  // Two pieces means the prefix occurs exactly once; the piece before it is discarded.
  auto pieces = Split(name, kBoardsPrefix);
  if (pieces.size() != 2) return Error("board name of incorrect format");
  return std::string(pieces[1]);
}

Result<BoardOutputID> OutputNameToOutputID(std::string_view name) {
  auto boards = Split(name, kBoardsPrefix);
  if (boards.size() != 2) return Error("output name of incorrect format");
  // The text after "/boards/" is split again. For example, "/boards/b1/outputs/2" gives board "b1"
  // and output 2.
  auto outputs = Split(boards[1], kOutputsSeparator);
  if (outputs.size() != 2) return Error("output name of incorrect format");
  auto number = ParseInt(outputs[1]);
  // A number that does not parse returns the number parser's own error unchanged.
  if (!number.ok()) return number.error();
  return BoardOutputID{std::string(outputs[0]), protocol::OutputID(*number)};
}

Result<int64_t> PowertrainNameToPowertrainID(std::string_view name) {
  auto pieces = Split(name, kPowertrainsPrefix);
  if (pieces.size() != 2) return Error("powertrain name field of incorrect format");
  auto number = ParseInt(pieces[1]);
  if (!number.ok()) return number.error();
  return *number;
}

Result<std::string> TestNameToUUID(std::string_view name) {
  auto pieces = Split(name, kTestsPrefix);
  if (pieces.size() != 2) return Error("test name of incorrect format");
  return std::string(pieces[1]);
}

resources::SignalID SignalNameToSignalID(std::string_view name) {
  // The prefix is removed only at the start. Any other text reaches ParseInt as it is and gives 0
  // if it does not parse.
  if (name.starts_with(kSignalsPrefix)) name.remove_prefix(kSignalsPrefix.size());
  return ParseInt(name).value_or(0);
}

}  // namespace thraxel::apis::v1
