#pragma once

#include <memory>
#include <optional>

#include "services/recording/recorder.h"
#include "services/recording/segment.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// The test recorder and its recording segments in the API.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// nullopt for no segment.
std::optional<pb::ContinuousRecordingSegment> ContinuousSegmentToPbContinuousSegment(
    const std::shared_ptr<const recording::Segment>& segment);

pb::TestRecorder RecorderToPbTestRecorder(const recording::Recorder& recorder);

}  // namespace thraxel::apis::v1
