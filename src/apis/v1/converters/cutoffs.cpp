/*
 * Converts a core cutoff condition. Its source is passed as a plain integer to the enum mapping.
 * When the condition carries a fuse break, the message also gets the breaking sample and a signal
 * entry named after that sample's signal ID.
 */
#include "apis/v1/converters/cutoffs.h"

#include "apis/v1/converters/enums.h"
#include "apis/v1/converters/names.h"
#include "apis/v1/converters/samples.h"

namespace thraxel::apis::v1 {

pb::CutoffCondition CutoffConditionToPbCutoffCondition(const core::CutoffCondition& condition) {
  pb::CutoffCondition message;
  message.set_type(CutoffSourceToPbCutoffConditionType(static_cast<int32_t>(condition.Source())));
  if (const auto& fuse = condition.Break()) {
    const resources::Sample& sample = fuse->Sample();
    *message.mutable_cutoff_trigger_sample() = SampleToPbSample(sample);
    pb::Signal* signal = message.mutable_cutoff_trigger_signal();
    signal->set_name(SignalIDToName(sample.SignalID()));
    // The reported signal is built from the sample's ID alone and always marked not closed.
    signal->set_closed(false);
  }
  return message;
}

}  // namespace thraxel::apis::v1
