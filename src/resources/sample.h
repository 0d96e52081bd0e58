#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "resources/strong_id.h"
#include "resources/wire_enum.h"

namespace thraxel::resources {

// Wall-clock time of a sample, nanosecond resolution.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Process-wide number of one signal (assigned by the signal service).
using SignalID = int64_t;

// Identifier of one input transformation.
using TransformationID = std::string;

// Number of an input on its board (protocol::InputID names the same type).
// Gen2 boards number their inputs with one byte.
using InputNumber = StrongID<struct InputNumberTag>;

// One input of one board.
struct InputID {
  std::string BoardID;
  InputNumber InputID;

  bool operator==(const struct InputID&) const = default;
};

// Kind of a board input. The numbers equal the API's InputType enumeration;
// a value is passed between the two unchanged.
enum class InputType : int32_t {
  Unknown = 0,
  UncalibratedLoadCell = 1,
  UncalibratedMainHVInput = 2,
  UncalibratedHallCurrent = 3,
  UncalibratedGeneralAnalogInput = 4,
  UncalibratedPT100 = 5,
  VoltageHVInput = 6,
  VoltageGeneralAnalogInput = 7,
  CurrentHallCurrent = 8,
  ForceFX = 9,
  ForceFY = 10,
  ForceFZ = 11,
  TorqueMX = 12,
  TorqueMY = 13,
  TorqueMZ = 14,
  RotationSpeed = 15,
  OutputValueEscSignal = 16,
  OutputValueServoSignal = 17,
  AccelerometerAX = 18,
  AccelerometerAY = 19,
  AccelerometerAZ = 20,
  AccelerometerVibrationLevel = 21,
  TemperatureIR = 22,
  TemperaturePT100 = 23,
  AirspeedDifferentialPressure = 24,
  VoltageVin = 25,
};

// How a signal is resampled.
using ResampleAlgorithmType = int32_t;
inline constexpr ResampleAlgorithmType ResampleAlgorithmUnknown = 0;
inline constexpr ResampleAlgorithmType ResampleAlgorithmScarify = 1;
inline constexpr ResampleAlgorithmType ResampleAlgorithmLinearInterpolation = 2;
inline constexpr ResampleAlgorithmType ResampleAlgorithmStepAfter = 3;

// One measured value of one signal. Immutable; copied freely between tasks.
class Sample {
 public:
  Sample() = default;
  Sample(resources::SignalID sid, TimePoint timestamp, bool active, float value)
      : sid_(sid), timestamp_(timestamp), active_(active), value_(value) {}

  resources::SignalID SignalID() const { return sid_; }
  TimePoint Timestamp() const { return timestamp_; }
  bool Active() const { return active_; }
  float Value() const { return value_; }

  bool operator==(const Sample&) const = default;

 private:
  resources::SignalID sid_ = 0;
  TimePoint timestamp_{};
  bool active_ = false;
  float value_ = 0;
};

// A sample together with its low-pass-filtered value.
class FilteredSample {
 public:
  FilteredSample() = default;
  FilteredSample(const Sample& sample, float filteredValue) : sample_(sample), filteredValue_(filteredValue) {}

  const resources::Sample& Sample() const { return sample_; }
  resources::SignalID SignalID() const { return sample_.SignalID(); }
  TimePoint Timestamp() const { return sample_.Timestamp(); }
  bool Active() const { return sample_.Active(); }
  float Value() const { return sample_.Value(); }
  float FilteredValue() const { return filteredValue_; }

  bool operator==(const FilteredSample&) const = default;

 private:
  resources::Sample sample_;
  float filteredValue_ = 0;
};

// Samples that share one timestamp.
class SampleGroup {
 public:
  SampleGroup() = default;
  SampleGroup(TimePoint timestamp, std::vector<resources::Sample> samples)
      : timestamp_(timestamp), samples_(std::move(samples)) {}

  TimePoint Timestamp() const { return timestamp_; }
  const std::vector<resources::Sample>& Samples() const { return samples_; }

 private:
  TimePoint timestamp_{};
  std::vector<resources::Sample> samples_;
};

class FilteredSampleGroup {
 public:
  FilteredSampleGroup() = default;
  FilteredSampleGroup(TimePoint timestamp, std::vector<FilteredSample> samples)
      : timestamp_(timestamp), samples_(std::move(samples)) {}

  TimePoint Timestamp() const { return timestamp_; }
  const std::vector<FilteredSample>& FilteredSamples() const { return samples_; }

 private:
  TimePoint timestamp_{};
  std::vector<FilteredSample> samples_;
};

// Constructors with the names the rest of the Core uses.
inline Sample NewSample(resources::SignalID sid, TimePoint timestamp, bool active, float value) {
  return {sid, timestamp, active, value};
}
inline FilteredSample NewFilteredSample(const Sample& sample, float filteredValue) { return {sample, filteredValue}; }
inline SampleGroup NewSampleGroup(TimePoint timestamp, std::vector<Sample> samples) {
  return {timestamp, std::move(samples)};
}
inline FilteredSampleGroup NewFilteredSampleGroup(TimePoint timestamp, std::vector<FilteredSample> samples) {
  return {timestamp, std::move(samples)};
}

}  // namespace thraxel::resources

template <>
struct std::hash<thraxel::resources::InputID> {
  std::size_t operator()(const thraxel::resources::InputID& id) const noexcept {
    std::size_t h = std::hash<std::string>{}(id.BoardID);
    return h ^ (std::hash<int64_t>{}(id.InputID.Value()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

template <>
struct fmt::formatter<thraxel::resources::InputType>
    : thraxel::resources::WireEnumFormatter<thraxel::resources::InputType> {};
