#pragma once

#include <memory>

#include "services/signal/signal.h"

namespace thraxel::signal {

// Derives one signal from another: every sample of the input, 100 times a
// second in batches, becomes value × a + b on the output, with the same
// timestamp and active flag. The unfiltered input value is used; the output
// signal filters and range-checks the result itself.
class AXBProcessor {
 public:
  virtual ~AXBProcessor() = default;

  // Replaces both terms; samples processed afterwards use the new terms.
  virtual void SetTerms(float a, float b) = 0;

  // Stops the processor after its current batch. Also done when the processor
  // is destroyed.
  virtual void Close() = 0;
};

// Starts a processor with a = 1 and b = 0.
std::shared_ptr<AXBProcessor> NewAXPlusBSignalProcessor(std::shared_ptr<Signal> input, std::shared_ptr<Signal> output);

}  // namespace thraxel::signal
