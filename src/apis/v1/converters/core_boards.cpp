/*
 * Converts a core board for the API. When a hardware board is attached, it delegates to
 * BoardToPbBoard. Otherwise only the name, path and ready flag come from the core board, and all
 * other fields keep their defaults.
 */
#include "apis/v1/converters/core_boards.h"

#include "apis/v1/converters/boards.h"
#include "apis/v1/converters/names.h"

namespace thraxel::apis::v1 {

pb::Board CoreBoardToPbBoard(const core::Board& board) {
  hardware::BoardPtr hardware = board.Hardware();
  if (!hardware) {  // not made by NewBoard; at least name it
    pb::Board message;
    message.set_name(BoardPathToName(board.Path()));
    message.set_path(board.Path());
    message.set_ready(board.Ready());
    return message;
  }
  return BoardToPbBoard(*hardware);
}

}  // namespace thraxel::apis::v1
