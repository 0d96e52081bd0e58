#pragma once

#include <optional>
#include <vector>

#include "services/hardware/board.h"
#include "services/hardware/protocol/board_parameter.h"
#include "services/hardware/protocol/definitions.h"
#include "services/hardware/protocol/output_target.h"
#include "services/signal/signal.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// Boards, their definitions, output targets, parameters and signals between the
// core and the API.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// The board's flags and errors as they are now; the identity fields come from
// its handshake and stay empty while it has none.
pb::Board BoardToPbBoard(hardware::Board& board);

// nullopt for no target.
std::optional<pb::OutputTarget> OutputTargetToPbOutputTarget(const protocol::OutputTargetPtr& target);

pb::Signal SignalToPbSignal(const signal::Signal& signal);

pb::BoardParameter ParamToPbParam(const protocol::BoardParameter& parameter);
protocol::BoardParameter PbParamToParam(const pb::BoardParameter& message);

// The inputs of a new external board, numbered 1, 2, ... in request order.
std::vector<protocol::InputDefinitionPtr> ExternalInputsToInputDefinitions(
    const google::protobuf::RepeatedPtrField<pb::ExternalInput>& inputs);

// The outputs of a new external board, numbered 1, 2, ... in request order.
// Output k reports its value through input `inputCount` + k (the external board
// adds those inputs) and runs one protocol: type 0, the request's range and
// step, defaulting to the minimum.
std::vector<protocol::OutputDefinitionPtr> ExternalOutputsToOutputDefinitions(
    const google::protobuf::RepeatedPtrField<pb::ExternalOutput>& outputs, int inputCount);

}  // namespace thraxel::apis::v1
