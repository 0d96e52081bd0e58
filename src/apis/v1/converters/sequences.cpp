/*
 * Turns the API's timed action sequences into core TimedActions. Each output target action's name
 * is parsed into an output ID and its target values are copied. PbSequenceToSequence applies this
 * to every action in order and stops at the first error.
 */
#include "apis/v1/converters/sequences.h"

#include "apis/v1/converters/outputs.h"
#include "services/recording/timestamp_conversion.h"

namespace thraxel::apis::v1 {

Result<core::TimedAction> PbTimedActionToTimedAction(const pb::TimedAction& action) {
  core::TimedAction result;
  // Protobuf sizes are int, so the count is cast before reserving room for every target.
  result.targets.reserve(static_cast<size_t>(action.output_target_actions_size()));
  for (const auto& entry : action.output_target_actions()) {
    auto id = OutputNameToCoreOutputID(entry.output_name());
    if (!id) return id.error();
    // The name is checked first, so an action with a bad name and no target reports the name
    // error.
    if (!entry.has_output_target()) return Error("missing output target in output target action");
    const auto& target = entry.output_target();
    result.targets.push_back(
        core::SequenceTarget{std::move(*id), target.active(), target.target_value(), target.rate_limit_per_second()});
  }
  result.time = action.has_action_time() ? recording::FromProto(action.action_time()) : resources::kZeroTimePoint;
  result.takeSample = action.take_sample();
  return result;
}

Result<std::vector<core::TimedAction>> PbSequenceToSequence(
    const google::protobuf::RepeatedPtrField<pb::TimedAction>& sequence) {
  std::vector<core::TimedAction> actions;
  actions.reserve(static_cast<size_t>(sequence.size()));
  for (const auto& action : sequence) {
    auto converted = PbTimedActionToTimedAction(action);
    if (!converted) return converted.error();
    // Actions already converted are discarded if a later one fails, since only the error is
    // returned.
    actions.push_back(std::move(*converted));
  }
  return actions;
}

}  // namespace thraxel::apis::v1
