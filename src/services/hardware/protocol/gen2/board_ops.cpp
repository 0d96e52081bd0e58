#include <thread>
#include <utility>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/command_bodies.h"
#include "services/hardware/protocol/gen2/gen2_protocol_impl.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"

// The operations that work also while the protocol is closed: they open the
// port themselves when it is not open.
namespace thraxel::gen2 {

Result<std::vector<protocol::BoardParameter>> gen2Protocol::GetBoardParameters() {
  operationGate::hold op(operations_);
  bool opened = false;
  auto h = openHandlerIfNeeded(opened);
  if (!h) return h.error();
  auto parameters = (*h)->listParameters();
  if (opened) (*h)->Close();
  if (!parameters) return parameters.error();
  std::vector<protocol::BoardParameter> list;
  list.reserve(parameters->size());
  for (const auto& [id, value] : *parameters) list.push_back(protocol::NewBoardParameter(id, value));
  return list;
}

Status gen2Protocol::SetBoardParameter(protocol::BoardParameter parameter) {
  operationGate::hold op(operations_);
  bool opened = false;
  auto h = openHandlerIfNeeded(opened);  // stays open
  if (!h) return h.error();
  (*h)->sendMSG(msgGenCmdSetParam, EncodeSetParameter(parameter.ParameterID(), parameter.Data()));
  return (*h)->waitAPPOK();
}

Status gen2Protocol::ClearBoardParameters() {
  operationGate::hold op(operations_);
  bool opened = false;
  auto h = openHandlerIfNeeded(opened);
  if (!h) return h.error();
  if (opened) std::this_thread::sleep_for(options_.clearParamsPause);
  Status st = stopStreaming(**h, nullptr);
  if (st) {
    std::this_thread::sleep_for(options_.clearParamsPause);
    st = (*h)->clearParameters();
  }
  if (opened) (*h)->Close();
  return st;
}

Status gen2Protocol::Reset() {
  operationGate::hold op(operations_);
  Status st = [&]() -> Status {
    bool opened = false;
    auto h = openHandlerIfNeeded(opened);
    if (!h) return h.error();
    LOG("Resetting the board");
    (*h)->sendMSG(msgGenCmdRst);
    std::this_thread::sleep_for(options_.resetWait);
    if (Status reopened = reconnectCOM(); !reopened) {
      LOG("{}", reopened.Message());
      return reopened;
    }
    return OkStatus();
  }();
  Close();
  return st;
}

Status gen2Protocol::Identify() {
  operationGate::hold op(operations_);
  bool opened = false;
  auto h = openHandlerIfNeeded(opened);  // stays open
  if (!h) return h.error();
  LOG("Identify the board");
  (*h)->sendMSG(msgAppAckFwIdentify);
  return OkStatus();
}

}  // namespace thraxel::gen2
