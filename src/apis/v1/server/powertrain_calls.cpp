// Powertrains.
#include <limits>
#include <optional>
#include <vector>

#include "apis/v1/converters/names.h"
#include "apis/v1/converters/outputs.h"
#include "apis/v1/converters/powertrains.h"
#include "apis/v1/server/handler_status.h"
#include "apis/v1/server/manager_call.h"
#include "apis/v1/server/request_log.h"
#include "apis/v1/server/stream_feed.h"
#include "apis/v1/server/thraxel_service.h"
#include "apis/v1/server/watch_stream.h"
#include "resources/input_names.h"

namespace thraxel::apis::v1 {
namespace {

using Slot = core::PowertrainInputType;
using Component = core::PowertrainComponentType;

// The powertrain number of a name. A number too large for a powertrain
// identifier is refused as the manager refuses any unknown number, instead of
// wrapping around to a valid one.
Result<core::PowertrainID> PowertrainNumber(const std::string& name) {
  // The converter's errors pass through unchanged; only a parsed number is range-checked before it
  // is narrowed to core::PowertrainID.
  auto number = PowertrainNameToPowertrainID(name);
  if (!number) return number.error();
  if (*number < std::numeric_limits<core::PowertrainID>::min() ||
      *number > std::numeric_limits<core::PowertrainID>::max()) {
    return Error("invalid powertrain id");
  }
  return static_cast<core::PowertrainID>(*number);
}

// Applies one single-input path. An empty name removes the input from the slot. Any other name
// must convert to a signal source, and a conversion error returns before the manager is touched.
Status SetSlot(core::Manager& manager, core::PowertrainID id, Slot slot, const std::string& name) {
  if (name.empty()) return manager.RemovePowertrainInput(id, slot);
  auto source = resources::InputNameToSignalSource(name);
  if (!source) return source.error();
  return manager.SetPowertrainInput(id, slot, *source);
}

// Applies one field-mask path, taking the new value from `values`. Paths must match exactly.
// "name" only identifies the powertrain and changes nothing, and any path not listed is an error.
// Example: path "voltage_input_name" with an empty voltage_input_name removes the VoltageHVInput
// input.
Status ApplyPowertrainPath(core::Manager& manager, core::PowertrainID id, const pb::Powertrain& values,
                           const std::string& path) {
  if (path == "name") return OkStatus();
  if (path == "throttle_output_name") {
    // An empty throttle output name detaches the output instead of looking the name up.
    if (values.throttle_output_name().empty()) return manager.RemovePowertrainOutput(id);
    auto output = OutputNameToCoreOutputID(values.throttle_output_name());
    if (!output) return output.error();
    return manager.SetPowertrainOutput(id, *output);
  }
  if (path == "voltage_input_name") return SetSlot(manager, id, Slot::VoltageHVInput, values.voltage_input_name());
  if (path == "current_input_name") return SetSlot(manager, id, Slot::CurrentHallCurrent, values.current_input_name());
  if (path == "thrust_input_name") return SetSlot(manager, id, Slot::ForceFZ, values.thrust_input_name());
  if (path == "torque_input_name") return SetSlot(manager, id, Slot::TorqueMZ, values.torque_input_name());
  if (path == "rotation_speed_input_name") {
    return SetSlot(manager, id, Slot::RotationSpeedFrequency, values.rotation_speed_input_name());
  }
  // The whole list is converted before the manager is called, so one bad name leaves the extra
  // inputs untouched. An empty list is passed on as an empty vector.
  if (path == "extra_input_names") {
    std::vector<resources::SignalSource> sources;
    for (const auto& name : values.extra_input_names()) {
      auto source = resources::InputNameToSignalSource(name);
      if (!source) return source.error();
      sources.push_back(std::move(*source));
    }
    return manager.SetPowertrainExtraInputs(id, sources);
  }
  // The same rule holds for outputs: every name must convert before SetPowertrainExtraOutputs
  // runs.
  if (path == "extra_output_names") {
    std::vector<core::OutputID> outputs;
    for (const auto& name : values.extra_output_names()) {
      auto output = OutputNameToCoreOutputID(name);
      if (!output) return output.error();
      outputs.push_back(std::move(*output));
    }
    return manager.SetPowertrainExtraOutputs(id, outputs);
  }
  // Display names go to the manager as given, empty ones included.
  if (path == "esc_display_name")
    return manager.SetPowertrainComponentTitle(id, Component::ESC, values.esc_display_name());
  if (path == "motor_display_name") {
    return manager.SetPowertrainComponentTitle(id, Component::Motor, values.motor_display_name());
  }
  if (path == "propeller_display_name") {
    return manager.SetPowertrainComponentTitle(id, Component::Propeller, values.propeller_display_name());
  }
  if (path == "power_source_display_name") {
    return manager.SetPowertrainComponentTitle(id, Component::PowerSource, values.power_source_display_name());
  }
  return Error("unsupported field mask path: " + path);
}

// The checks run in this order: the powertrain field, its name, the parse of that name, the
// manager's lookup and a non-null result, and then the mask. Paths are applied in mask order. The
// first failing path ends the call, and the paths applied before it stay applied.
Status UpdatePowertrainWith(core::Manager& manager, const pb::UpdatePowertrainRequest& request,
                            pb::Powertrain& response) {
  if (!request.has_powertrain()) return Error("powertrain field missing");
  const pb::Powertrain& values = request.powertrain();
  if (values.name().empty()) return Error("powertrain name field missing");
  auto id = PowertrainNumber(values.name());
  if (!id) return id.error();
  auto powertrain = manager.Powertrain(*id);
  if (!powertrain) return powertrain.error();
  // A lookup can succeed yet yield null, which is refused like an unknown number.
  if (*powertrain == nullptr) return Error("invalid powertrain id");
  if (!request.has_mask()) return Error("mask field missing");
  for (const std::string& path : request.mask().paths()) {
    if (Status applied = ApplyPowertrainPath(manager, *id, values, path); !applied) return applied;
  }
  // The response is rendered from the powertrain pointer fetched before the paths were applied.
  response = PowertrainToPbPowertrain(**powertrain);
  return OkStatus();
}

// Converter for the watch feed. It dereferences the pointer, so the feed must deliver only
// non-null powertrains.
pb::Powertrain ConvertPowertrain(const core::PowertrainPtr& powertrain) {
  return PowertrainToPbPowertrain(*powertrain);
}

}  // namespace

grpc::ServerUnaryReactor* ThraxelService::UpdatePowertrain(grpc::CallbackServerContext* context,
                                                           const pb::UpdatePowertrainRequest* request,
                                                           pb::Powertrain* response) {
  LogRequest("UpdatePowertrain", *request);
  // The lambda's status ends the call through FinishUnary; `*response` is filled only when every
  // step succeeds.
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) {
                       return UpdatePowertrainWith(manager, *request, *response);
                     }));
}

grpc::ServerUnaryReactor* ThraxelService::ListPowertrains(grpc::CallbackServerContext* context,
                                                          const pb::ListPowertrainsRequest* /*request*/,
                                                          pb::ListPowertrainsResponse* response) {
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) {
                       // Powertrains are listed in the order the manager returns them; nothing
                       // from the request is used.
                       for (const auto& powertrain : manager.Powertrains()) {
                         *response->add_powertrains() = PowertrainToPbPowertrain(*powertrain);
                       }
                       return OkStatus();
                     }));
}

grpc::ServerUnaryReactor* ThraxelService::ClearPowertrain(grpc::CallbackServerContext* context,
                                                          const pb::ClearPowertrainRequest* request,
                                                          pb::ClearPowertrainResponse* /*response*/) {
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) -> Status {
                       // The name is not checked for emptiness here; an empty name goes to the
                       // converter like any other.
                       auto id = PowertrainNumber(request->name());
                       if (!id) return id.error();
                       return manager.ClearPowertrain(*id);
                     }));
}

grpc::ServerWriteReactor<pb::Powertrain>* ThraxelService::WatchPowertrains(
    grpc::CallbackServerContext* context, const pb::WatchPowertrainsRequest* /*request*/) {
  // Without a manager, the stream still starts, fed by NoManagerStreamFeed, instead of the call
  // being refused here.
  if (manager_ == nullptr) return WatchStream<pb::Powertrain>::Start(context, NoManagerStreamFeed<pb::Powertrain>());
  // Each PowertrainPtr from the manager's watch is turned into a message by ConvertPowertrain
  // before it is written.
  return WatchStream<pb::Powertrain>::Start(
      context, StreamFeedFrom<core::PowertrainPtr, pb::Powertrain>(manager_->WatchPowertrains(), &ConvertPowertrain));
}

}  // namespace thraxel::apis::v1
