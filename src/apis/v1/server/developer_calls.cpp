// Board parameters, for developers: list, write and clear a board's parameter
// store. The manager refuses them outside developer mode.
#include <string>

#include "apis/v1/converters/boards.h"
#include "apis/v1/converters/names.h"
#include "apis/v1/server/manager_call.h"
#include "apis/v1/server/request_log.h"
#include "apis/v1/server/thraxel_service.h"
#include "resources/log.h"

namespace thraxel::apis::v1 {

grpc::ServerUnaryReactor* ThraxelService::DevListBoardParameters(grpc::CallbackServerContext* context,
                                                                 const pb::DevListBoardParametersRequest* request,
                                                                 pb::DevListBoardParametersResponse* response) {
  // CallManager answers NoManagerError when there is no manager; otherwise the lambda's Status
  // finishes the call.
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    // The board name is turned into an ID first, so a bad name fails before the manager is asked.
    Result<std::string> board = BoardNameToID(request->board_name());
    if (!board.ok()) return board.error();
    auto parameters = manager.GetBoardParameters(*board);
    if (!parameters.ok()) return parameters.error();
    // Parameters are added in the order the manager returns them.
    for (const protocol::BoardParameter& parameter : *parameters) {
      *response->add_board_parameters() = ParamToPbParam(parameter);
    }
    return OkStatus();
  });
}

grpc::ServerUnaryReactor* ThraxelService::DevUpdateBoardParameter(grpc::CallbackServerContext* context,
                                                                  const pb::DevUpdateBoardParameterRequest* request,
                                                                  pb::BoardParameter* response) {
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    // The request and its parameter are logged before any check, so a request with a bad board
    // name still appears in the log.
    LOG("updating board parameter");
    LOG("{}", RequestLogText(*request));
    LOG("{}", RequestLogText(request->board_parameter()));
    // The board name is checked before the parameter's presence, so a request with both wrong
    // reports the name error.
    Result<std::string> board = BoardNameToID(request->board_name());
    if (!board.ok()) return board.error();
    // A parameter left out would silently write parameter 0 with value 0.
    if (!request->has_board_parameter()) return Error("board_parameter field missing");
    // If the write fails, its status goes back unchanged and the response is left empty.
    if (Status set = manager.SetBoardParameter(*board, PbParamToParam(request->board_parameter())); !set.ok()) {
      return set;
    }
    LOG("done");
    *response = request->board_parameter();
    // The reply echoes the parameter as it was sent; it is not read back from the board.
    return OkStatus();
  });
}

grpc::ServerUnaryReactor* ThraxelService::DevClearBoardParameters(grpc::CallbackServerContext* context,
                                                                  const pb::DevClearBoardParametersRequest* request,
                                                                  pb::DevClearBoardParametersResponse* /*response*/) {
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    LOG("clearing board parameter");
    LOG("{}", RequestLogText(*request));
    Result<std::string> board = BoardNameToID(request->board_name());
    if (!board.ok()) return board.error();
    // The manager's status from clearing the store is the call's status.
    return manager.ClearBoardParameters(*board);
  });
}

}  // namespace thraxel::apis::v1
