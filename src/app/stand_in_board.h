#pragma once

#include "managers/core/io/board.h"

namespace thraxel::app {

// A core board without inputs or outputs that follows its hardware board's
// readiness: what the process runs with until core boards with inputs and
// outputs are built in. The manager still registers every board, reports it to
// clients and cuts off when one connects or disconnects.
core::BoardPtr NewStandInBoard(hardware::BoardPtr hardwareBoard, core::BoardCollaborators collaborators);

}  // namespace thraxel::app
