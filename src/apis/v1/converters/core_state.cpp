/*
 * Builds the API Core message from the core state and from a filter cutoff that the caller
 * supplies. Only the mode and taring flags, the action-sequence end time and the active cutoff are
 * copied from the state.
 */
#include "apis/v1/converters/core_state.h"

#include "apis/v1/converters/cutoffs.h"
#include "services/recording/timestamp_conversion.h"

namespace thraxel::apis::v1 {

pb::Core StateToPbCore(const core::State& state, float lowPassFilterCutoffHz) {
  pb::Core message;
  message.set_debug(state.Debug());
  message.set_developer(state.Developer());
  message.set_inputs_taring(state.SensorsTaring());
  message.set_dev_cutoffs_disabled(state.CutoffsDisabled());
  message.set_low_pass_filter_cutoff_hz(lowPassFilterCutoffHz);
  // ToProto writes into the mutable field, so the end time is set on every call.
  recording::ToProto(state.ActionSequenceRunningUntil(), message.mutable_action_sequence_running_until());
  // The cutoff message is filled only when the state holds a cutoff condition.
  if (core::CutoffConditionPtr cutoff = state.Cutoff()) {
    *message.mutable_cutoff_active() = CutoffConditionToPbCutoffCondition(*cutoff);
  }
  return message;
}

}  // namespace thraxel::apis::v1
