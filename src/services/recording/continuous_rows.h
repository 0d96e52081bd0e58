#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "resources/filters/low_pass_filter.h"
#include "resources/sample.h"
#include "services/recording/continuous_data_reader.h"
#include "services/recording/resampler.h"
#include "services/recording/row_block.h"

namespace thraxel::recording {

// One signal of a query: its records read in blocks, each block filtered in
// place, then resampled; the caller takes the results one at a time.
//
// A read error (a damaged or torn record) or a filter error (timestamps out
// of order) is logged and ends the signal after the samples before it.
class SignalRows {
 public:
  static constexpr std::size_t kBlockSamples = 4096;

  SignalRows(resources::SignalID signal, std::unique_ptr<ContinuousDataReader> reader,
             std::unique_ptr<filters::LowPassFilter> filter, Resampler resampler);
  SignalRows(SignalRows&&) noexcept = default;
  SignalRows& operator=(SignalRows&&) noexcept = default;

  resources::SignalID Signal() const { return signal_; }
  // The next resampled sample, or nullptr once the signal has ended.
  const resources::Sample* Head() {
    if (next_ == ready_.size() && !Refill()) return nullptr;
    return &ready_[next_];
  }
  // The head, once Head() has returned one.
  const resources::Sample& Front() const { return ready_[next_]; }
  // Drops the head (Head() must have returned one).
  void Pop() { ++next_; }

 private:
  bool Refill();

  resources::SignalID signal_;
  std::unique_ptr<ContinuousDataReader> reader_;
  std::unique_ptr<filters::LowPassFilter> filter_;
  Resampler resampler_;
  bool ended_ = false;
  std::vector<resources::Sample> read_;   // the block being filtered
  std::vector<resources::Sample> ready_;  // resampled, not yet taken
  std::size_t next_ = 0;
};

// Merges the signals of a query by timestamp into rows: each row is the
// earliest time any signal has next, with the samples of every signal at
// exactly that time, in signal ID order.
class RowMerger {
 public:
  explicit RowMerger(std::vector<SignalRows> signals);

  // Adds the next row to `rows`; false when every signal has ended.
  bool Next(RowBlock& rows);

 private:
  std::vector<SignalRows> signals_;  // in signal ID order; ended ones removed
};

}  // namespace thraxel::recording
