#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "resources/sample.h"

namespace thraxel::recording {

// Rows of a continuous query in flat form: each row is a timestamp and the
// samples of the signals that have one at that time, in signal ID order.
// Filled row by row and handed to the query cache in blocks.
class RowBlock {
 public:
  std::size_t Rows() const { return times_.size(); }
  bool Empty() const { return times_.empty(); }

  resources::TimePoint Time(std::size_t row) const { return times_[row]; }
  std::span<const resources::Sample> Samples(std::size_t row) const {
    const std::size_t begin = row == 0 ? 0 : ends_[row - 1];
    return {samples_.data() + begin, ends_[row] - begin};
  }

  // A row is built by adding its samples, then ending it with its time.
  void AddSample(const resources::Sample& sample) { samples_.push_back(sample); }
  void EndRow(resources::TimePoint time) {
    times_.push_back(time);
    ends_.push_back(samples_.size());
  }

  void Clear() {
    times_.clear();
    ends_.clear();
    samples_.clear();
  }

 private:
  std::vector<resources::TimePoint> times_;
  std::vector<std::size_t> ends_;  // one past each row's last sample
  std::vector<resources::Sample> samples_;
};

}  // namespace thraxel::recording
