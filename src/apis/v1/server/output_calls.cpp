// Outputs and timed action sequences.
#include <optional>

#include "apis/v1/converters/enums.h"
#include "apis/v1/converters/outputs.h"
#include "apis/v1/converters/sequences.h"
#include "apis/v1/server/handler_status.h"
#include "apis/v1/server/manager_call.h"
#include "apis/v1/server/stream_feed.h"
#include "apis/v1/server/thraxel_service.h"
#include "apis/v1/server/watch_stream.h"

namespace thraxel::apis::v1 {
namespace {

// A target as the setters take it; an absent one switches off.
struct TargetValues {
  // These defaults are what an absent target yields: inactive, with value and rate limit at zero.
  bool active = false;
  float value = 0;
  float rateLimit = 0;
};

// present is the has_ flag of the message field. When it is false, the defaults switch the target
// off; for example, a mask naming cutoff_target with no cutoff_target in the request leads to
// SetCutoff(false, 0, 0).
TargetValues ValuesOf(bool present, const pb::OutputTarget& target) {
  if (!present) return {};
  return {target.active(), target.target_value(), target.rate_limit_per_second()};
}

// UpdateOutput. Alias and protocol take effect when their path is reached; the
// cutoff target, the output target and the user range only after the last
// path, in that order (the range is set once, keeping a bound not named).
Status UpdateOutputWith(core::Manager& manager, const pb::UpdateOutputRequest& request, pb::Output& response) {
  // Checks run in this order: output present, name present, ID parsed, output found, then mask
  // present.
  if (!request.has_output()) return Error("output field missing");
  const pb::Output& values = request.output();
  if (values.name().empty()) return Error("output name field missing");
  auto id = OutputNameToCoreOutputID(values.name());
  if (!id) return id.error();
  auto found = manager.Output(*id);
  if (!found) return found.error();
  // The lookup succeeded but no board has this output.
  if (*found == nullptr) return Error("output not found in board");
  core::Output& output = **found;
  if (!request.has_mask()) return Error("mask field missing");

  // These flags record which deferred paths appeared. A repeated path only sets its flag again, so
  // each deferred setter runs at most once.
  bool cutoff = false, target = false, userMin = false, userMax = false;
  for (const std::string& path : request.mask().paths()) {
    // Paths that only set a flag, or name, leave applied as it was constructed.
    Status applied;
    if (path == "name") {
    } else if (path == "alias") {
      applied = output.SetAlias(values.alias());
    } else if (path == "protocol") {
      applied = output.SetOutputProtocol(PbProtocolTypeToProtocolType(values.protocol()));
    } else if (path == "cutoff_target") {
      cutoff = true;
    } else if (path == "output_target") {
      target = true;
    } else if (path == "min_user_value") {
      userMin = true;
    } else if (path == "max_user_value") {
      userMax = true;
    } else {
      // An unknown path returns at once: an alias or protocol already applied stays, and the
      // deferred targets and range are never set.
      return Error("unsupported field mask path: " + path);
    }
    if (!applied) return applied;
  }

  // The deferred steps run in this fixed order whatever the mask order, and a failure stops the
  // steps after it.
  if (cutoff) {
    const TargetValues c = ValuesOf(values.has_cutoff_target(), values.cutoff_target());
    if (Status set = output.SetCutoff(c.active, c.value, c.rateLimit); !set) return set;
  }
  if (target) {
    const TargetValues t = ValuesOf(values.has_output_target(), values.output_target());
    // The output target goes through the manager by ID, while the cutoff is set on the output
    // itself.
    if (Status set = manager.SetOutputTarget(*id, t.active, t.value, t.rateLimit); !set) return set;
  }
  if (userMin || userMax) {
    // A bound not named in the mask keeps the output's current value. For example,
    // min_user_value=2 against a current range of 0..10 calls SetUserRange(2, 10).
    const float min = userMin ? values.min_user_value() : output.UserMin();
    const float max = userMax ? values.max_user_value() : output.UserMax();
    if (Status set = output.SetUserRange(min, max); !set) return set;
  }
  // The reply is read from the output after all setters have run.
  response = OutputToPbOutput(output);
  return OkStatus();
}

Status UpdateSequenceWith(core::Manager& manager, const pb::UpdateTimedActionSequenceRequest& request,
                          pb::TimedActionSequence& response) {
  if (!request.has_timed_action_sequence()) return Error("timed action sequence field missing");
  if (!request.has_mask()) return Error("mask field missing");
  // Each "sequence" path converts and sets the whole sequence, so a mask naming it twice sets it
  // twice. Any other path fails, but sequences set for earlier paths remain set.
  for (const std::string& path : request.mask().paths()) {
    if (path != "sequence") return Error("unsupported field mask path: " + path);
    auto actions = PbSequenceToSequence(request.timed_action_sequence().sequence());
    if (!actions) return actions.error();
    if (Status set = manager.SetActionSequence(*actions); !set) return set;
  }
  // The reply echoes the request rather than reading the sequence back; an empty mask sets nothing
  // but still echoes it.
  response = request.timed_action_sequence();
  return OkStatus();
}

// Adapter passed to StreamFeedFrom for the output watch.
pb::Output ConvertOutput(const core::OutputPtr& output) { return OutputToPbOutput(*output); }

}  // namespace

grpc::ServerUnaryReactor* ThraxelService::UpdateOutput(grpc::CallbackServerContext* context,
                                                       const pb::UpdateOutputRequest* request, pb::Output* response) {
  // Not logged: clients move outputs many times a second.
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) {
                       // A server without a manager answers NoManagerError.
                       return UpdateOutputWith(manager, *request, *response);
                     }));
}

grpc::ServerUnaryReactor* ThraxelService::ListOutputs(grpc::CallbackServerContext* context,
                                                      const pb::ListOutputsRequest* /*request*/,
                                                      pb::ListOutputsResponse* response) {
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) {
                       // Outputs are listed in the manager's order; with none, the list is empty.
                       for (const auto& output : manager.Outputs())
                         *response->add_outputs() = OutputToPbOutput(*output);
                       return OkStatus();
                     }));
}

grpc::ServerWriteReactor<pb::Output>* ThraxelService::WatchOutputs(grpc::CallbackServerContext* context,
                                                                   const pb::WatchOutputsRequest* /*request*/) {
  // Without a manager the stream is fed by NoManagerStreamFeed; otherwise each output from the
  // manager's watch is converted and sent.
  if (manager_ == nullptr) return WatchStream<pb::Output>::Start(context, NoManagerStreamFeed<pb::Output>());
  return WatchStream<pb::Output>::Start(
      context, StreamFeedFrom<core::OutputPtr, pb::Output>(manager_->WatchOutputs(), &ConvertOutput));
}

grpc::ServerUnaryReactor* ThraxelService::UpdateTimedActionSequence(grpc::CallbackServerContext* context,
                                                                    const pb::UpdateTimedActionSequenceRequest* request,
                                                                    pb::TimedActionSequence* response) {
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) {
                       // All checks and the conversion happen in UpdateSequenceWith; its Status
                       // finishes the call.
                       return UpdateSequenceWith(manager, *request, *response);
                     }));
}

grpc::ServerUnaryReactor* ThraxelService::ClearTimedActionSequence(
    grpc::CallbackServerContext* context, const pb::ClearTimedActionSequenceRequest* /*request*/,
    pb::ClearTimedActionSequenceResponse* /*response*/) {
  // The manager's status from clearing the sequence goes to the client unchanged.
  return FinishUnary(context,
                     WithManager(manager_, [](core::Manager& manager) { return manager.ClearActionSequence(); }));
}

}  // namespace thraxel::apis::v1
