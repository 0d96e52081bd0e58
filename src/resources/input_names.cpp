/*
 * Parses input and transformation names into identifiers and a SignalSource, then maps a
 * SignalSource to its SignalID through parallel lists of identifiers and signals. Input parsing is
 * two splits in a row, and signal lookup tries the input first and the transformation after it.
 */
#include "resources/input_names.h"

#include "resources/log.h"
#include "resources/parse_int.h"
#include "resources/split.h"

namespace thraxel::resources {
namespace {

constexpr std::string_view kBoardsSeparator = "/boards/";
constexpr std::string_view kInputsSeparator = "/inputs/";
constexpr std::string_view kTransformationsSeparator = "/transformations/";

}  // namespace

Result<InputID> InputNameToInputID(std::string_view name) {
  // Exactly two pieces are needed at each split: "x/boards/b1/inputs/3" gives "x" and
  // "b1/inputs/3", then "b1" and "3", so board "b1" and number 3.
  auto boards = Split(name, kBoardsSeparator);
  if (boards.size() != 2) return Error("input name of incorrect format");
  auto inputs = Split(boards[1], kInputsSeparator);
  if (inputs.size() != 2) return Error("input name of incorrect format");
  auto number = ParseInt(inputs[1]);
  if (!number.ok()) return number.error();
  return InputID{std::string(inputs[0]), InputNumber(*number)};
}

Result<TransformationID> TransformationNameToTransformationId(std::string_view name) {
  LOG("{}", name);
  auto pieces = Split(name, kTransformationsSeparator);
  if (pieces.size() != 2) return Error("transformation name of incorrect format");
  return TransformationID(pieces[1]);
}

Result<SignalSource> InputNameToSignalSource(std::string_view name) {
  auto input = InputNameToInputID(name);
  // Both parses are tried, so a name holding both separators gives a source with both parts.
  auto transformation = TransformationNameToTransformationId(name);
  if (!input.ok() && !transformation.ok()) return input.error();
  std::optional<InputID> i;
  if (input.ok()) i = std::move(*input);
  std::optional<TransformationID> tr;
  if (transformation.ok()) tr = std::move(*transformation);
  return NewSignalSource(std::move(i), std::move(tr));
}

Result<SignalID> GetSignalIdFromSignalSource(const SignalSource& ss, const std::vector<InputID>& inputIDs,
                                             const std::map<std::string, std::string>& boardSerialNumbers,
                                             const std::vector<SignalID>& inputSignalIDs,
                                             const std::vector<TransformationID>& transformationIDs,
                                             const std::vector<SignalID>& transformationSignalIDs) {
  // The lists are parallel, so mismatched lengths are refused before any lookup.
  if (inputIDs.size() != inputSignalIDs.size()) return Error("input arrays should match lengths");
  if (transformationIDs.size() != transformationSignalIDs.size()) {
    return Error("transformation arrays should match lengths");
  }
  if (ss.HasInput()) {
    const InputID& wanted = ss.Input();
    for (std::size_t k = 0; k < inputIDs.size(); ++k) {
      // An exact match wins before any serial number lookup.
      if (inputIDs[k] == wanted) return inputSignalIDs[k];
    }
    // The source may name the board by its serial number.
    for (const auto& [serial, boardID] : boardSerialNumbers) {
      if (wanted.BoardID != serial) continue;
      for (std::size_t k = 0; k < inputIDs.size(); ++k) {
        if (inputIDs[k].BoardID == boardID && inputIDs[k].InputID == wanted.InputID) return inputSignalIDs[k];
      }
    }
  }
  // Reached only when the input part is absent or unmatched.
  if (ss.HasTransformation()) {
    for (std::size_t k = 0; k < transformationIDs.size(); ++k) {
      if (transformationIDs[k] == ss.Transformation()) return transformationSignalIDs[k];
    }
  }
  return Error("the signal source has no associated signal");
}

}  // namespace thraxel::resources
