#pragma once

#include <cstdint>
#include <string>

#include "resources/error.h"
#include "resources/sample.h"

namespace thraxel::recording {

// What a continuous sample file holds, read from its start: its run of whole
// records of one signal with rising times.
struct SampleFileScan {
  uint64_t records = 0;
  // Bytes of those records; anything after them (a record cut short by a
  // crash, bytes that are not a record) is not part of the data.
  uint64_t validBytes = 0;
  uint64_t fileBytes = 0;
  resources::SignalID signal = 0;
  resources::TimePoint first{};
  resources::TimePoint last{};
};

// Reads the records of a continuous sample file up to the first one that is
// cut short, empty, does not decode, belongs to another signal than the first
// or is not later than the one before. A path that is not a regular file is
// refused without being opened.
Result<SampleFileScan> ScanSampleFile(const std::string& path);

}  // namespace thraxel::recording
