/*
 * Turns the outputs' state into one simulated reading per configured input. The constructor
 * decides once per input whether it echoes an output's value or follows an InputModel. Measure
 * then reads the inputs in that order, drawing noise from a generator seeded by the configuration.
 */
#include "tools/gen2-board-emulator/sensor_model.h"

#include <algorithm>
#include <cmath>

namespace thraxel::emulator {

SensorModel::SensorModel(const BoardConfig& config) : random_(config.seed) {
  for (const auto& in : config.inputs) {
    Input input;
    input.id = in.id;
    input.model = in.model.value_or(DefaultInputModel(in.sensorType));
    for (std::size_t o = 0; o < config.outputs.size(); ++o) {
      // Only an input without its own model reads an output back, and the first output naming it
      // wins.
      if (config.outputs[o].input == in.id && !in.model) {
        input.readsOutput = static_cast<int>(o);
        break;
      }
    }
    inputs_.push_back(input);
  }
}

std::vector<SensorValue> SensorModel::Measure(const std::vector<OutputModel>& outputs) {
  std::vector<SensorValue> values;
  values.reserve(inputs_.size());
  for (const auto& in : inputs_) {
    if (in.readsOutput >= 0) {
      values.push_back({in.id, outputs[static_cast<std::size_t>(in.readsOutput)].Value()});
      continue;
    }
    float level = 0;
    for (const auto& out : outputs) {
      // Model output 0 matches every output; the input takes the highest matching level, or 0 when
      // none match.
      if (in.model.output == 0 || in.model.output == out.Id()) level = std::max(level, out.Level());
    }
    float v = in.model.offset + in.model.gain * std::pow(level, in.model.exponent);
    if (in.model.noise != 0) v += in.model.noise * unit_(random_);
    values.push_back({in.id, v});
  }
  return values;
}

}  // namespace thraxel::emulator
