/*
 * Implements the board calls of ThraxelService on the gRPC callback API. Unary calls parse a board
 * name, call the core manager held in manager_, convert any board with CoreBoardToPbBoard and end
 * with FinishUnary. The calls that answer nothing share OnNamedBoard, which also logs the request.
 * WatchBoards feeds the manager's board watch into a WatchStream through FeedFromListener,
 * converting each reported board before it is sent.
 */
#include <utility>

#include "apis/v1/converters/boards.h"
#include "apis/v1/converters/core_boards.h"
#include "apis/v1/converters/names.h"
#include "apis/v1/server/handler_status.h"
#include "apis/v1/server/listener_feed.h"
#include "apis/v1/server/request_log.h"
#include "apis/v1/server/thraxel_service.h"
#include "apis/v1/server/watch_stream.h"

namespace thraxel::apis::v1 {
namespace {

// The board operations that take a board name and answer nothing: log the
// request, parse the name, run the operation.
template <typename Request, typename Operation>
Status OnNamedBoard(std::string_view method, const Request& request, Operation operation) {
  // Logging comes before parsing, so requests with names that do not parse still reach the log.
  LogRequest(method, request);
  Result<std::string> boardID = BoardNameToID(request.board_name());
  // A name that does not parse returns its error, and the operation is never run.
  if (!boardID.ok()) return boardID.error();
  // Whatever status the operation returns becomes the call's status.
  return operation(*boardID);
}

}  // namespace

grpc::ServerUnaryReactor* ThraxelService::GetBoard(grpc::CallbackServerContext* context,
                                                   const pb::GetBoardRequest* request, pb::Board* response) {
  // Unlike the calls that go through OnNamedBoard, GetBoard does not log its request.
  Result<std::string> boardID = BoardNameToID(request->name());
  if (!boardID.ok()) return FinishUnary(context, boardID.error());
  Result<core::BoardPtr> board = manager_->Board(*boardID);
  // A lookup failure, such as a board the manager does not know, is returned as the call's status
  // with the response left empty.
  if (!board.ok()) return FinishUnary(context, board.error());
  *response = CoreBoardToPbBoard(**board);
  return FinishUnary(context, OkStatus());
}

grpc::ServerUnaryReactor* ThraxelService::ListBoards(grpc::CallbackServerContext* context,
                                                     const pb::ListBoardsRequest* /*request*/,
                                                     pb::ListBoardsResponse* response) {
  // Boards are listed in the order the manager returns them; with none, the response is empty and
  // the status is OK.
  for (const core::BoardPtr& board : manager_->Boards()) *response->add_boards() = CoreBoardToPbBoard(*board);
  return FinishUnary(context, OkStatus());
}

grpc::ServerWriteReactor<pb::Board>* ThraxelService::WatchBoards(grpc::CallbackServerContext* context,
                                                                 const pb::WatchBoardsRequest* /*request*/) {
  // Start hands the lambda the stream's sink. The feed built there converts and sends each board
  // the manager's watch reports.
  return WatchStream<pb::Board>::Start(context, [this](std::shared_ptr<StreamSink<pb::Board>> sink) {
    // A failed send of this stream is not logged (the other watches log it).
    return FeedFromListener<core::BoardPtr, pb::Board>(
        manager_->WatchBoards(), std::move(sink),
        [](const core::BoardPtr& board) { return CoreBoardToPbBoard(*board); },
        ListenerFeedOptions{.logSendErrors = false});
  });
}

grpc::ServerUnaryReactor* ThraxelService::ResetBoard(grpc::CallbackServerContext* context,
                                                     const pb::ResetBoardRequest* request,
                                                     pb::ResetBoardResponse* /*response*/) {
  // The operation's own status is what FinishUnary reports to the client.
  return FinishUnary(context, OnNamedBoard("ResetBoard", *request,
                                           [this](const std::string& id) { return manager_->ResetBoard(id); }));
}

grpc::ServerUnaryReactor* ThraxelService::IdentifyBoard(grpc::CallbackServerContext* context,
                                                        const pb::IdentifyBoardRequest* request,
                                                        pb::IdentifyBoardResponse* /*response*/) {
  // Same pattern as ResetBoard, with the manager's identify operation.
  return FinishUnary(context, OnNamedBoard("IdentifyBoard", *request,
                                           [this](const std::string& id) { return manager_->IdentifyBoard(id); }));
}

grpc::ServerUnaryReactor* ThraxelService::DisconnectBoard(grpc::CallbackServerContext* context,
                                                          const pb::DisconnectBoardRequest* request,
                                                          pb::DisconnectBoardResponse* /*response*/) {
  // Same pattern, with the manager's disconnect operation.
  return FinishUnary(context, OnNamedBoard("DisconnectBoard", *request,
                                           [this](const std::string& id) { return manager_->DisconnectBoard(id); }));
}

grpc::ServerUnaryReactor* ThraxelService::FlashBoardFirmware(grpc::CallbackServerContext* context,
                                                             const pb::FlashBoardFirmwareRequest* request,
                                                             pb::FlashBoardFirmwareResponse* /*response*/) {
  // The lambda captures by reference and reads request fields inside. This works because
  // OnNamedBoard runs the operation before FinishUnary is called.
  return FinishUnary(context, OnNamedBoard("FlashBoardFirmware", *request, [&](const std::string& id) {
                       return manager_->FlashBoardFirmware(id, request->dev_filename(), request->dev_flash_protocol());
                     }));
}

grpc::ServerUnaryReactor* ThraxelService::CreateSimulatedBoard(grpc::CallbackServerContext* context,
                                                               const pb::CreateSimulatedBoardRequest* /*request*/,
                                                               pb::CreateSimulatedBoardResponse* /*response*/) {
  // Connecting runs in the background; the new board shows on the board watch.
  return FinishUnary(context, manager_->CreateSimulatedBoard());
}

grpc::ServerUnaryReactor* ThraxelService::CreateExternalBoard(grpc::CallbackServerContext* context,
                                                              const pb::CreateExternalBoardRequest* request,
                                                              pb::Board* response) {
  // The input count is read before the conversions and handed to the output converter together
  // with the outputs.
  const int inputCount = request->external_inputs_size();
  Result<core::BoardPtr> board =
      manager_->CreateExternalBoard(ExternalInputsToInputDefinitions(request->external_inputs()),
                                    ExternalOutputsToOutputDefinitions(request->external_outputs(), inputCount),
                                    request->display_name(), request->model_number(), request->serial_number());
  // If the manager refuses the board, its error is returned and the response stays empty.
  if (!board.ok()) return FinishUnary(context, board.error());
  *response = CoreBoardToPbBoard(**board);
  return FinishUnary(context, OkStatus());
}

}  // namespace thraxel::apis::v1
