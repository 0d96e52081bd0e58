#pragma once

#include "resources/sample.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// Samples between the core and the API.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

pb::Sample SampleToPbSample(const resources::Sample& sample);
// Adds the low-pass-filtered value.
pb::Sample FilteredSampleToPbSample(const resources::FilteredSample& sample);
pb::SampleGroup SampleGroupToPbSampleGroup(const resources::SampleGroup& group);
pb::SampleGroup FilteredSampleGroupToPbSampleGroup(const resources::FilteredSampleGroup& group);

// A sample written by a client: the signal is addressed leniently (see
// SignalNameToSignalID), an absent time is the Unix epoch, filtered_value is
// ignored.
resources::Sample PbSampleToSample(const pb::Sample& message);

}  // namespace thraxel::apis::v1
