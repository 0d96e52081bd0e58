#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "tools/gen2-board-emulator/board_config.h"
#include "tools/gen2-board-emulator/output_model.h"
#include "tools/gen2-board-emulator/payloads.h"

namespace thraxel::emulator {

// Computes what the inputs measure from what the outputs do: an input that
// reads an output back (the output's input ID) shows the output's value; every
// other input follows its InputModel. Not thread-safe; the board's lock guards it.
class SensorModel {
 public:
  SensorModel(const BoardConfig& config);

  // One value per input, in the board's input order, for outputs already
  // advanced to the sample's time.
  std::vector<SensorValue> Measure(const std::vector<OutputModel>& outputs);

 private:
  struct Input {
    uint8_t id = 0;
    int readsOutput = -1;  // index into the outputs, or -1
    InputModel model;
  };
  std::vector<Input> inputs_;
  std::mt19937 random_;
  std::uniform_real_distribution<float> unit_{-1.0F, 1.0F};
};

}  // namespace thraxel::emulator
