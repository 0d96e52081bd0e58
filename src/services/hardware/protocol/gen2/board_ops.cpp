/*
 * Board operations of the Gen2 protocol. Each holds an operation on operations_ while it runs and
 * gets its handler from OpenHandlerIfNeeded, which reports through opened whether it opened the
 * port for this call. GetBoardParameters and ClearBoardParameters close a port they opened,
 * SetBoardParameter and Identify leave it open, and Reset always ends with Close.
 */
#include <thread>
#include <utility>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/command_bodies.h"
#include "services/hardware/protocol/gen2/gen2_protocol_impl.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"

// The operations that work also while the protocol is closed: they open the
// port themselves when it is not open.
namespace thraxel::gen2 {

Result<std::vector<protocol::BoardParameter>> Gen2Protocol::GetBoardParameters() {
  OperationGate::Hold op(operations_);
  bool opened = false;
  auto h = OpenHandlerIfNeeded(opened);
  if (!h) return h.error();
  auto parameters = (*h)->ListParameters();
  // The port is closed before the result is checked, so a failed listing does not leave a port
  // this call opened.
  if (opened) (*h)->Close();
  if (!parameters) return parameters.error();
  std::vector<protocol::BoardParameter> list;
  list.reserve(parameters->size());
  // Converts the handler's (id, value) pairs into BoardParameter entries, keeping the handler's
  // order.
  for (const auto& [id, value] : *parameters) list.push_back(protocol::NewBoardParameter(id, value));
  return list;
}

Status Gen2Protocol::SetBoardParameter(protocol::BoardParameter parameter) {
  OperationGate::Hold op(operations_);
  bool opened = false;
  auto h = OpenHandlerIfNeeded(opened);  // stays open
  if (!h) return h.error();
  (*h)->SendMsg(msgGenCmdSetParam, EncodeSetParameter(parameter.ParameterID(), parameter.Data()));
  // The result is the board's acknowledgement; the send itself reports no status here.
  return (*h)->WaitAppOk();
}

Status Gen2Protocol::ClearBoardParameters() {
  OperationGate::Hold op(operations_);
  bool opened = false;
  auto h = OpenHandlerIfNeeded(opened);
  if (!h) return h.error();
  // The extra pause comes only after the port has just been opened.
  if (opened) std::this_thread::sleep_for(options_.clearParamsPause);
  // Streaming must stop before the parameters are cleared. If stopping fails, nothing is cleared
  // and that error is returned.
  Status st = StopStreaming(**h, nullptr);
  if (st) {
    std::this_thread::sleep_for(options_.clearParamsPause);
    st = (*h)->ClearParameters();
  }
  if (opened) (*h)->Close();
  return st;
}

Status Gen2Protocol::Reset() {
  OperationGate::Hold op(operations_);
  Status st = [&]() -> Status {
    bool opened = false;
    auto h = OpenHandlerIfNeeded(opened);
    if (!h) return h.error();
    LOG("Resetting the board");
    (*h)->SendMsg(msgGenCmdRst);
    std::this_thread::sleep_for(options_.resetWait);
    // After the reset wait the port is reconnected. A failure is logged and returned, and Close
    // still runs afterwards.
    if (Status reopened = ReconnectCom(); !reopened) {
      LOG("{}", reopened.Message());
      return reopened;
    }
    return OkStatus();
  }();
  Close();
  return st;
}

Status Gen2Protocol::Identify() {
  OperationGate::Hold op(operations_);
  bool opened = false;
  auto h = OpenHandlerIfNeeded(opened);  // stays open
  if (!h) return h.error();
  LOG("Identify the board");
  (*h)->SendMsg(msgAppAckFwIdentify);
  return OkStatus();
}

}  // namespace thraxel::gen2
