#include "services/recording/segment.h"

#include "benchmark/benchmark.pb.h"
#include "services/recording/timestamp_conversion.h"

namespace thraxel::recording {
namespace {

class segment final : public Segment {
 public:
  segment(resources::TimePoint from, resources::TimePoint to, uint64_t count) : from_(from), to_(to), count_(count) {}

  resources::TimePoint From() const override { return from_; }
  resources::TimePoint To() const override { return to_; }
  uint64_t SamplesCount() const override { return count_; }

 private:
  resources::TimePoint from_;
  resources::TimePoint to_;
  uint64_t count_;
};

}  // namespace

std::shared_ptr<const Segment> NewSegmentView(const ::benchmark::ContinuousSegment& message) {
  uint64_t count = 0;
  for (const auto& [signal, files] : message.signal_sample_files()) {
    for (const auto& file : files.files()) count += file.samples_count();
  }
  return std::make_shared<segment>(FromProto(message.from_time()), FromProto(message.to_time()), count);
}

}  // namespace thraxel::recording
