// Inputs and signals.
#include "apis/v1/converters/boards.h"
#include "apis/v1/converters/inputs.h"
#include "apis/v1/converters/signals.h"
#include "apis/v1/server/handler_status.h"
#include "apis/v1/server/manager_call.h"
#include "apis/v1/server/request_log.h"
#include "apis/v1/server/stream_feed.h"
#include "apis/v1/server/thraxel_service.h"
#include "apis/v1/server/watch_stream.h"
#include "resources/input_names.h"

namespace thraxel::apis::v1 {
namespace {

// There are three separate failures: the name does not parse to an ID, the manager's lookup fails,
// or the lookup succeeds but yields null because no board has that input.
Result<core::InputPtr> FindInput(core::Manager& manager, const std::string& name) {
  auto id = resources::InputNameToInputID(name);
  if (!id) return id.error();
  auto input = manager.Input(*id);
  if (!input) return input.error();
  if (*input == nullptr) return Error("input not found in board");
  return *input;
}

// One mask path of UpdateInput, applied at once.
Status ApplyInputPath(core::Input& input, const pb::Input& values, const std::string& path) {
  // The name only selects the input, so a mask listing it is accepted and changes nothing.
  if (path == "name") return OkStatus();
  if (path == "alias") return input.SetAlias(values.alias());
  if (path == "enabled") return input.SetEnabled(values.enabled());
  if (path == "reversed") return input.SetReversed(values.reversed());
  if (path == "integer_divider") return input.SetIntegerDivider(values.integer_divider());
  if (path == "min_user_cutoff") return input.SetUserMin(values.min_user_cutoff());
  if (path == "max_user_cutoff") return input.SetUserMax(values.max_user_cutoff());
  if (path == "has_min_user_cutoff") return input.SetHasUserMin(values.has_min_user_cutoff());
  if (path == "has_max_user_cutoff") return input.SetHasUserMax(values.has_max_user_cutoff());
  // Any other path fails the whole update, but the paths before it in the mask have already been
  // applied and stay applied.
  return Error("unsupported field mask path: " + path);
}

// Checks run in this order: input present, name present, input found, then mask present. Paths
// apply one at a time in mask order. For example, the mask ["alias", "bogus"] sets the alias and
// then returns the unsupported-path error. An empty mask changes nothing and returns the current
// input.
Status UpdateInputWith(core::Manager& manager, const pb::UpdateInputRequest& request, pb::Input& response) {
  if (!request.has_input()) return Error("input field missing");
  const pb::Input& values = request.input();
  if (values.name().empty()) return Error("input name field missing");
  auto input = FindInput(manager, values.name());
  if (!input) return input.error();
  if (!request.has_mask()) return Error("mask field missing");
  for (const std::string& path : request.mask().paths()) {
    if (Status applied = ApplyInputPath(**input, values, path); !applied) return applied;
  }
  // The reply is read from the input after all paths, so it shows what the setters actually
  // stored.
  response = InputToPbInput(**input);
  return OkStatus();
}

// These adapters have the form StreamFeedFrom takes; they turn each delivered value into its
// message.
pb::Input ConvertInput(const core::InputPtr& input) { return InputToPbInput(*input); }
pb::Signal ConvertSignal(const std::shared_ptr<signal::Signal>& signal) { return SignalToPbSignal(*signal); }

}  // namespace

// Built once on the first call and shared by reference, like the set of core and board calls.
const std::set<std::string>& ThraxelService::IoCalls() {
  static const std::set<std::string> calls = {
      "GetInput",
      "UpdateInput",
      "ListInputs",
      "WatchInputs",
      "TareInputs",
      "ListSamples",
      "WatchSamples",
      "WriteExternalSamples",
      "ListSignals",
      "WatchSignals",
      "ListSignalStats",
      "UpdateOutput",
      "ListOutputs",
      "WatchOutputs",
      "UpdateTimedActionSequence",
      "ClearTimedActionSequence",
      "UpdatePowertrain",
      "ListPowertrains",
      "ClearPowertrain",
      "WatchPowertrains",
  };
  return calls;
}

// Replaces any ticker that was set earlier.
void ThraxelService::SetSampleTicker(std::shared_ptr<SampleTicker> ticker) { sampleTicker_ = std::move(ticker); }

grpc::ServerUnaryReactor* ThraxelService::GetInput(grpc::CallbackServerContext* context,
                                                   const pb::GetInputRequest* request, pb::Input* response) {
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) -> Status {
                       // An empty name is rejected here, before the lookup.
                       if (request->name().empty()) return Error("input name field missing");
                       auto input = FindInput(manager, request->name());
                       if (!input) return input.error();
                       *response = InputToPbInput(**input);
                       return OkStatus();
                     }));
}

grpc::ServerUnaryReactor* ThraxelService::UpdateInput(grpc::CallbackServerContext* context,
                                                      const pb::UpdateInputRequest* request, pb::Input* response) {
  // The request is logged before validation, so rejected updates are logged too.
  LogRequest("UpdateInput", *request);
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) {
                       return UpdateInputWith(manager, *request, *response);
                     }));
}

grpc::ServerUnaryReactor* ThraxelService::ListInputs(grpc::CallbackServerContext* context,
                                                     const pb::ListInputsRequest* /*request*/,
                                                     pb::ListInputsResponse* response) {
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) {
                       // Inputs are listed in the manager's order; with none, the list is empty
                       // and the call succeeds.
                       for (const auto& input : manager.Inputs()) *response->add_inputs() = InputToPbInput(*input);
                       return OkStatus();
                     }));
}

grpc::ServerWriteReactor<pb::Input>* ThraxelService::WatchInputs(grpc::CallbackServerContext* context,
                                                                 const pb::WatchInputsRequest* /*request*/) {
  // Without a manager the stream still starts, fed by NoManagerStreamFeed; with one, each input
  // the manager's watch delivers goes through ConvertInput.
  if (manager_ == nullptr) return WatchStream<pb::Input>::Start(context, NoManagerStreamFeed<pb::Input>());
  return WatchStream<pb::Input>::Start(
      context, StreamFeedFrom<core::InputPtr, pb::Input>(manager_->WatchInputs(), &ConvertInput));
}

grpc::ServerUnaryReactor* ThraxelService::TareInputs(grpc::CallbackServerContext* context,
                                                     const pb::TareInputsRequest* /*request*/,
                                                     pb::TareInputsResponse* /*response*/) {
  // Waits for the tare (about 2 s) on the call's own gRPC thread.
  return FinishUnary(context, WithManager(manager_, [](core::Manager& manager) { return manager.TareSensors(); }));
}

grpc::ServerUnaryReactor* ThraxelService::ListSignals(grpc::CallbackServerContext* context,
                                                      const pb::ListSignalsRequest* /*request*/,
                                                      pb::ListSignalsResponse* response) {
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) {
                       // Signals are listed in the manager's order; with none, the list is empty.
                       for (const auto& signal : manager.Signals())
                         *response->add_signals() = SignalToPbSignal(*signal);
                       return OkStatus();
                     }));
}

grpc::ServerWriteReactor<pb::Signal>* ThraxelService::WatchSignals(grpc::CallbackServerContext* context,
                                                                   const pb::WatchSignalsRequest* /*request*/) {
  // This is the same pattern as WatchInputs: the no-manager feed without a manager, otherwise each
  // delivered signal is converted.
  if (manager_ == nullptr) return WatchStream<pb::Signal>::Start(context, NoManagerStreamFeed<pb::Signal>());
  return WatchStream<pb::Signal>::Start(
      context, StreamFeedFrom<std::shared_ptr<signal::Signal>, pb::Signal>(manager_->WatchSignals(), &ConvertSignal));
}

grpc::ServerUnaryReactor* ThraxelService::ListSignalStats(grpc::CallbackServerContext* context,
                                                          const pb::ListSignalStatsRequest* /*request*/,
                                                          pb::ListSignalStatsResponse* response) {
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) {
                       // Walks the same signal list as ListSignals but builds stat messages
                       // instead.
                       for (const auto& signal : manager.Signals()) {
                         *response->add_signal_stats() = SignalToPbSignalStat(*signal);
                       }
                       return OkStatus();
                     }));
}

}  // namespace thraxel::apis::v1
