/*
 * Converts the recorder's state and its continuous segments into API messages. The segment
 * converter is shared with the stored test conversion, which lists segments the same way.
 */
#include "apis/v1/converters/recorder.h"

#include "services/recording/timestamp_conversion.h"

namespace thraxel::apis::v1 {

std::optional<pb::ContinuousRecordingSegment> ContinuousSegmentToPbContinuousSegment(
    const std::shared_ptr<const recording::Segment>& segment) {
  if (!segment) return std::nullopt;
  pb::ContinuousRecordingSegment message;
  recording::ToProto(segment->From(), message.mutable_start_time());
  recording::ToProto(segment->To(), message.mutable_end_time());
  message.set_samples_count(segment->SamplesCount());
  return message;
}

pb::TestRecorder RecorderToPbTestRecorder(const recording::Recorder& recorder) {
  pb::TestRecorder message;
  for (const auto& segment : recorder.ContinuousSegments()) {
    // Null entries in the segment list are dropped instead of being sent as empty segments.
    if (auto converted = ContinuousSegmentToPbContinuousSegment(segment)) {
      *message.add_continuous_segments() = std::move(*converted);
    }
  }
  message.set_title(recorder.Title());
  message.set_is_continuous_recording(recorder.IsContinuouslyRecording());
  message.set_manual_samples_count(recorder.ManualSamplesCount());
  // The current segment field is left unset when the recorder has none.
  if (auto segment = ContinuousSegmentToPbContinuousSegment(recorder.Segment())) {
    *message.mutable_segment() = std::move(*segment);
  }
  return message;
}

}  // namespace thraxel::apis::v1
