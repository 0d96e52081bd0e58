#pragma once

#include "managers/core/io/board.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// Core boards between the core and the API.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// A core board is its hardware board as far as the client is concerned: its
// name, flags, errors and identity as they are now (see BoardToPbBoard).
pb::Board CoreBoardToPbBoard(const core::Board& board);

}  // namespace thraxel::apis::v1
