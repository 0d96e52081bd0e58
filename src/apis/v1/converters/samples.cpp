/*
 * Translates samples and sample groups between the resources types and the API. The filtered forms
 * build on the plain ones: a filtered sample is a converted inner sample plus its filtered value.
 * The group converters stamp the group time and convert each sample in order. PbSampleToSample is
 * the single reverse path.
 */
#include "apis/v1/converters/samples.h"

#include "apis/v1/converters/names.h"
#include "services/recording/timestamp_conversion.h"

namespace thraxel::apis::v1 {

pb::Sample SampleToPbSample(const resources::Sample& sample) {
  pb::Sample message;
  message.set_signal_name(SignalIDToName(sample.SignalID()));
  recording::ToProto(sample.Timestamp(), message.mutable_sample_time());
  message.set_active(sample.Active());
  message.set_value(sample.Value());
  return message;
}

pb::Sample FilteredSampleToPbSample(const resources::FilteredSample& sample) {
  // Reusing the plain conversion keeps the base fields of filtered and plain messages identical.
  pb::Sample message = SampleToPbSample(sample.Sample());
  message.set_filtered_value(sample.FilteredValue());
  return message;
}

pb::SampleGroup SampleGroupToPbSampleGroup(const resources::SampleGroup& group) {
  pb::SampleGroup message;
  recording::ToProto(group.Timestamp(), message.mutable_group_time());
  // Samples keep the group's order; an empty group gives a message with only its time.
  for (const auto& sample : group.Samples()) *message.add_samples() = SampleToPbSample(sample);
  return message;
}

pb::SampleGroup FilteredSampleGroupToPbSampleGroup(const resources::FilteredSampleGroup& group) {
  pb::SampleGroup message;
  recording::ToProto(group.Timestamp(), message.mutable_group_time());
  for (const auto& sample : group.FilteredSamples()) *message.add_samples() = FilteredSampleToPbSample(sample);
  return message;
}

resources::Sample PbSampleToSample(const pb::Sample& message) {
  // The client's filtered_value is never read, and the time goes through the same FromProto used
  // for other timestamps.
  return resources::NewSample(SignalNameToSignalID(message.signal_name()), recording::FromProto(message.sample_time()),
                              message.active(), message.value());
}

}  // namespace thraxel::apis::v1
