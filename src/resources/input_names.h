#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "resources/error.h"
#include "resources/sample.h"
#include "resources/signal_source.h"

namespace thraxel::resources {

// "/boards/" + board + "/inputs/" + number -> InputID. Text before "/boards/"
// is ignored; an empty board and the number 0 are accepted here (NewSignalSource
// rejects them). A number that does not parse gives the number parser's error.
Result<InputID> InputNameToInputID(std::string_view name);

// "/transformations/" + id -> id (possibly empty). Logs the name.
Result<TransformationID> TransformationNameToTransformationId(std::string_view name);

// Either kind of name -> SignalSource. When neither parse succeeds the input
// parse's error is returned.
Result<SignalSource> InputNameToSignalSource(std::string_view name);

// Finds the signal of `ss`: entry k of inputIDs has signal inputSignalIDs[k],
// and likewise for the transformation lists. boardSerialNumbers maps a board's
// serial number to the board identifier that inputIDs use, so that a source
// naming a board by serial number still finds its input.
Result<SignalID> GetSignalIdFromSignalSource(const SignalSource& ss, const std::vector<InputID>& inputIDs,
                                             const std::map<std::string, std::string>& boardSerialNumbers,
                                             const std::vector<SignalID>& inputSignalIDs,
                                             const std::vector<TransformationID>& transformationIDs,
                                             const std::vector<SignalID>& transformationSignalIDs);

}  // namespace thraxel::resources
