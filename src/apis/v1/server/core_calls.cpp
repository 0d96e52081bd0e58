/*
 * Answers the core calls of the gRPC service: reading and changing the core's state and low-pass
 * filter cutoff, watching it, listing cutoff conditions, and triggering or clearing a cutoff and
 * syncing timestamps. Each unary handler turns a manager result into a Status and ends through
 * FinishUnary, so a failure reaches the client as UNKNOWN with its message. WatchCore feeds a
 * stream from the manager's state listener and sends the whole core again on each delivery. Every
 * reply is read fresh through CurrentCore rather than copied from the request.
 */
#include <utility>

#include "apis/v1/converters/core_state.h"
#include "apis/v1/converters/cutoffs.h"
#include "apis/v1/server/handler_status.h"
#include "apis/v1/server/listener_feed.h"
#include "apis/v1/server/request_log.h"
#include "apis/v1/server/thraxel_service.h"
#include "apis/v1/server/update_core.h"
#include "apis/v1/server/watch_stream.h"
#include "resources/log.h"

namespace thraxel::apis::v1 {
namespace {

// Reads the filter cutoff first and the state second, then builds the message from both with
// StateToPbCore.
pb::Core CurrentCore(core::Manager& manager) {
  const float cutoffHz = manager.LowPassFilterCutoffFrequency();
  core::StatePtr state = manager.State();
  if (!state) {  // the manager always has a state; answer the filter alone rather than fail
    pb::Core core;
    core.set_low_pass_filter_cutoff_hz(cutoffHz);
    return core;
  }
  return StateToPbCore(*state, cutoffHz);
}

}  // namespace

// Built on the first call as a function-local static and then shared by reference. The set also
// names board calls that are not defined in this file.
const std::set<std::string>& ThraxelService::CoreAndBoardCalls() {
  static const std::set<std::string> calls = {
      "GetCore",         "UpdateCore",           "WatchCore",           "ListCutoffConditions",
      "TriggerCutoff",   "ClearCutoff",          "SyncTimestamps",      "GetBoard",
      "ListBoards",      "WatchBoards",          "ResetBoard",          "IdentifyBoard",
      "DisconnectBoard", "CreateSimulatedBoard", "CreateExternalBoard", "FlashBoardFirmware",
  };
  return calls;
}

// The request carries nothing that is used; the reply is the core as it is now.
grpc::ServerUnaryReactor* ThraxelService::GetCore(grpc::CallbackServerContext* context,
                                                  const pb::GetCoreRequest* /*request*/, pb::Core* response) {
  *response = CurrentCore(*manager_);
  return FinishUnary(context, OkStatus());
}

grpc::ServerUnaryReactor* ThraxelService::UpdateCore(grpc::CallbackServerContext* context,
                                                     const pb::UpdateCoreRequest* request, pb::Core* response) {
  // The request is logged before any check, so rejected requests appear in the log too.
  LogRequest("UpdateCore", *request);
  // The core field is checked before the mask, so a request missing both reports the missing core.
  if (!request->has_core()) return FinishUnary(context, Error("core field missing"));
  if (!request->has_mask()) return FinishUnary(context, Error("mask field missing"));
  // If the update fails, its status goes out unchanged and the response is left untouched.
  if (Status status = ApplyCoreUpdate(*manager_, request->core(), request->mask()); !status.ok()) {
    return FinishUnary(context, status);
  }
  *response = CurrentCore(*manager_);
  // The reply is read back from the manager, not echoed from the request, so it shows the values
  // the manager now holds.
  return FinishUnary(context, OkStatus());
}

grpc::ServerWriteReactor<pb::Core>* ThraxelService::WatchCore(grpc::CallbackServerContext* context,
                                                              const pb::WatchCoreRequest* /*request*/) {
  // WatchStream calls this lambda with the stream's sink. The lambda captures manager_ by value,
  // and the cancel function returned by FeedFromListener lets the stream stop the feed.
  return WatchStream<pb::Core>::Start(context, [manager = manager_](std::shared_ptr<StreamSink<pb::Core>> sink) {
    // Every delivery stands for "the state changed": the answer is the core as it is now.
    return FeedFromListener<core::StatePtr, pb::Core>(manager->WatchState(), std::move(sink),
                                                      [manager](const core::StatePtr&) {
                                                        LOG("Core state updated");
                                                        // The delivered state is ignored and the core is
                                                        // read again. If several changes queue up, each
                                                        // message shows the latest core.
                                                        return CurrentCore(*manager);
                                                      });
  });
}

grpc::ServerUnaryReactor* ThraxelService::ListCutoffConditions(grpc::CallbackServerContext* context,
                                                               const pb::ListCutoffConditionsRequest* /*request*/,
                                                               pb::ListCutoffConditionsResponse* response) {
  // Conditions are added in the order the manager returns them; with none, the list is empty and
  // the call still succeeds.
  for (const core::CutoffCondition& condition : manager_->CutoffConditions()) {
    *response->add_cutoff_conditions() = CutoffConditionToPbCutoffCondition(condition);
  }
  return FinishUnary(context, OkStatus());
}

grpc::ServerUnaryReactor* ThraxelService::TriggerCutoff(grpc::CallbackServerContext* context,
                                                        const pb::TriggerCutoffRequest* /*request*/,
                                                        pb::TriggerCutoffResponse* /*response*/) {
  // The manager's status becomes the call's status; there is no response content.
  return FinishUnary(context, manager_->TriggerManualCutoff());
}

grpc::ServerUnaryReactor* ThraxelService::ClearCutoff(grpc::CallbackServerContext* context,
                                                      const pb::ClearCutoffRequest* /*request*/,
                                                      pb::ClearCutoffResponse* /*response*/) {
  // The manager's status goes to the client unchanged.
  return FinishUnary(context, manager_->ClearCutoff());
}

grpc::ServerUnaryReactor* ThraxelService::SyncTimestamps(grpc::CallbackServerContext* context,
                                                         const pb::SyncTimestampsRequest* /*request*/,
                                                         pb::SyncTimestampsResponse* /*response*/) {
  // The manager's status goes to the client unchanged.
  return FinishUnary(context, manager_->SyncTimestamps());
}

}  // namespace thraxel::apis::v1
