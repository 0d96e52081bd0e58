/*
 * Builds the read-only Segment view of one continuous segment message: it adds up the sample
 * counts of every file of every signal, collects the signal IDs in ascending order and converts
 * the from/to times with FromProto. SegmentImpl holds plain values, so the view keeps what the
 * message held when it was made.
 */
#include "services/recording/segment.h"

#include <algorithm>
#include <utility>

#include "benchmark/benchmark.pb.h"
#include "services/recording/timestamp_conversion.h"

namespace thraxel::recording {
namespace {

class SegmentImpl final : public Segment {
 public:
  SegmentImpl(resources::TimePoint from, resources::TimePoint to, uint64_t count,
              std::vector<resources::SignalID> signals)
      : from_(from), to_(to), count_(count), signals_(std::move(signals)) {}

  resources::TimePoint From() const override { return from_; }
  resources::TimePoint To() const override { return to_; }
  uint64_t SamplesCount() const override { return count_; }
  std::vector<resources::SignalID> SignalIDs() const override { return signals_; }

 private:
  resources::TimePoint from_;
  resources::TimePoint to_;
  uint64_t count_;
  std::vector<resources::SignalID> signals_;
};

}  // namespace

// Example: signal A with files of 3 and 5 samples and signal B with one file of 2 give a count of
// 10 and two IDs.
std::shared_ptr<const Segment> NewSegmentView(const ::benchmark::ContinuousSegment& message) {
  uint64_t count = 0;
  std::vector<resources::SignalID> signals;
  for (const auto& [signal, files] : message.signal_sample_files()) {
    for (const auto& file : files.files()) count += file.samples_count();
    signals.push_back(signal);
  }
  // Protobuf map iteration order is unspecified, so sorting gives SignalIDs a stable ascending
  // order.
  std::sort(signals.begin(), signals.end());
  return std::make_shared<SegmentImpl>(FromProto(message.from_time()), FromProto(message.to_time()), count,
                                       std::move(signals));
}

}  // namespace thraxel::recording
